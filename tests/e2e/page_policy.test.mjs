// The host's page under its content security policy, in the real window: it
// loads and runs with no violation, reaches the service on this machine, and
// refuses what the policy does not name (an injected inline script, an
// address over plain http it does not list).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { startHost } from './lib/host.mjs';

test('the page loads and works under its policy, which refuses what it does not name', async (t) => {
  const srv = createServer((req, res) => {
    res.writeHead(200, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'text/plain' });
    res.end('ok');
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  t.after(() => { srv.closeAllConnections(); srv.close(); });
  const host = await startHost();
  t.after(() => host.kill());

  // The module ran (it fills the project list once its store is open); a refused script would have been logged.
  assert.equal(await host.evaluate(`new Promise((resolve) => {
    const filled = () => document.querySelectorAll('#projSel option').length > 0;
    if (filled()) return resolve(true);
    const o = new MutationObserver(() => { if (filled()) { o.disconnect(); resolve(true); } });
    o.observe(document.getElementById('projSel'), { childList: true });
  })`, 20000), true);
  const policyMessages = (list) => list.filter((m) => /Content Security Policy|Refused to/i.test(m.text));
  assert.deepEqual(policyMessages(await host.consoleMessages()), [], 'nothing refused while the page loaded');

  await host.evaluate(`(() => { window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(e.violatedDirective)); })()`);
  // Views open as usual.
  await host.evaluate("(document.querySelector('[data-act=\"chrome.openPrefs\"]').click(), true)");
  assert.equal(await host.evaluate("getComputedStyle(document.getElementById('prefs')).display !== 'none'"), true);
  await host.evaluate("(document.querySelector('#prefs .pclose').click(), true)");
  await host.evaluate("(document.getElementById('outilsBtn').click(), true)");
  assert.equal(await host.evaluate("getComputedStyle(document.getElementById('toolsPane')).display !== 'none'"), true);
  // The service on this machine is reachable.
  const port = srv.address().port;
  assert.equal(await host.evaluate(`fetch('http://127.0.0.1:${port}/ping').then((r) => r.text())`), 'ok');
  assert.deepEqual(await host.evaluate('window.__csp'), []);

  // What the policy does not name is refused.
  // An inline script runs as it is inserted, when it runs at all.
  const injected = await host.evaluate(`(() => {
    const s = document.createElement('script');
    s.textContent = 'window.__injected = true';
    document.body.append(s);
    return window.__injected === true;
  })()`);
  assert.equal(injected, false, 'an injected inline script does not run');
  // Another loopback address over plain http is none the policy names.
  const plain = await host.evaluate(`fetch('http://127.0.0.2:${port}/').then(() => 'reached', () => 'refused')`);
  assert.equal(plain, 'refused');
  const refused = await host.evaluate('window.__csp');
  assert.ok(refused.some((d) => d.startsWith('script-src')), JSON.stringify(refused));
  assert.ok(refused.some((d) => d.startsWith('connect-src')), JSON.stringify(refused));
  // The same console that was empty at load does tell of refusals.
  assert.ok(policyMessages(await host.consoleMessages()).length >= 2, JSON.stringify(await host.consoleMessages()));
});
