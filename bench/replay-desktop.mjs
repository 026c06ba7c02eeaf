// Builds and runs the desktop replay benchmark (bench/replay-desktop.ts) with the host in
// build/release/bin unless PAIRLOOM_BIN says otherwise.
import { runWithRelease } from './bundle.mjs';

await runWithRelease('replay-desktop');
