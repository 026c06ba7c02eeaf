// Builds and runs the real-page replay benchmark (bench/replay-real.ts) against the release
// relay and the built site. `make bench` runs it after the release build.
import { bundleForPage, runWithRelease } from './bundle.mjs';

await bundleForPage('naive-page');
await runWithRelease('replay-real');
