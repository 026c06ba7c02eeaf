// Set-up for every system test file: a failing test prints what was running when it failed.
import { beforeEach } from 'vitest';
import { failureReport } from './failure-report';

beforeEach(({ onTestFailed }) => {
  onTestFailed(async () => {
    const report = await failureReport();
    if (report) console.error(`What was running when the test failed:\n${report}`);
  });
});
