import { defineConfig } from 'vitest/config';

// System tests run the real binaries and browsers; they start what they need on free
// loopback ports, so files may run side by side. Two at a time: most of a file's time is spent
// waiting on a relay, a browser or a window, and the tests wait on conditions, so they hold with
// a neighbour taking a core, as they must on a busy machine anyway.
export default defineConfig({
  define: {
    __RELAY_DEFAULT__: JSON.stringify('wss://pairloom.example/relay'),
    __WEB_APP__: JSON.stringify('https://pairloom.example/app'),
  },
  test: {
    include: ['tests/**/*.test.ts'],
    setupFiles: ['tests/support/report-failures.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: true,
    maxWorkers: 2,
  },
});
