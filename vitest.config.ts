import { defineConfig } from 'vitest/config';

// Unit tests live beside the code they test. View tests opt into happy-dom per file.
export default defineConfig({
  define: {
    __RELAY_DEFAULT__: JSON.stringify('wss://pairloom.example/relay'),
    __WEB_APP__: JSON.stringify('https://pairloom.example/app'),
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
