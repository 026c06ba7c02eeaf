import { defineConfig } from 'vitest/config';

// System tests run the real binaries and browsers; they start what they need on free
// loopback ports. One file at a time keeps the two cores free for the processes under test.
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
    fileParallelism: false,
  },
});
