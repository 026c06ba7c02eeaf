import { test } from 'vitest';
import { freshDataHome, openHost, startDisplay } from './desktop';
test('probe', async () => {
  const display = await startDisplay();
  const data = freshDataHome();
  const host = await openHost(display.name, data.path, ['--profile', 'p']);
  try {
    console.log(await host.script(`done(typeof navigation)`));
    console.log(await host.script(`
      let hid = false; addEventListener('pagehide', () => { hid = true; });
      try { const r = navigation.navigate('https://127.0.0.1:9/');
        r.committed.then(() => done('committed'), (e) => done('rejected ' + e.name + ' ' + e.message + ' ' + location.href));
      } catch (e) { done('threw ' + e); }`));
    console.log(await host.script(`
      try { const r = navigation.navigate('app.html?x=1');
        r.committed.then(() => done('committed ' + location.href), (e) => done('rejected ' + e.name + ' ' + e.message));
      } catch (e) { done('threw ' + e); }`).catch(e => 'err ' + e));
  } finally { await host.close(); data.remove(); await display.stop(); }
});
