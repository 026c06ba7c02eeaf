// A stand-in for the user's command-line coding agent: a small script in a folder of its own,
// which a test puts first on the host's search path. It keeps every prompt it was handed on its
// standard input and answers each task with the text the test gave it for that task.
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const AGENT_COMMAND = 'pairloom-standin-agent';

export interface AgentAnswers {
  match: string;
  intro: string;
  project: string;
}

export interface AgentStandin {
  /** The folder to put first on PATH. */
  bin: string;
  /** Every prompt received so far, oldest first. */
  prompts(): string[];
  remove(): void;
}

export function agentStandin(answers: AgentAnswers): AgentStandin {
  const root = mkdtempSync(join(tmpdir(), 'pairloom-agent-'));
  const bin = join(root, 'bin');
  const seen = join(root, 'prompts');
  writeFileSync(join(root, 'match.txt'), answers.match);
  writeFileSync(join(root, 'intro.txt'), answers.intro);
  writeFileSync(join(root, 'project.txt'), answers.project);
  // The task is told apart by a sentence only its prompt has; the settings' command test asks
  // for a two-character reply.
  const script = `#!/bin/sh
n=$(date +%s%N)-$$
f='${seen}'/"$n"
cat > "$f.tmp" && mv "$f.tmp" "$f"
if grep -q '只回复两个字' "$f"; then echo '收到'
elif grep -q '给出匹配报告' "$f"; then cat '${root}/match.txt'
elif grep -q '请替他写一份' "$f"; then cat '${root}/intro.txt'
else cat '${root}/project.txt'
fi
`;
  mkdirSync(bin);
  mkdirSync(seen);
  writeFileSync(join(bin, AGENT_COMMAND), script);
  chmodSync(join(bin, AGENT_COMMAND), 0o755);
  return {
    bin,
    prompts: () =>
      readdirSync(seen)
        .filter((name) => !name.endsWith('.tmp'))
        .sort()
        .map((name) => readFileSync(join(seen, name), 'utf8')),
    remove: () => rmSync(root, { recursive: true, force: true }),
  };
}
