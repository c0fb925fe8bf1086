// Starts the real host in a real window for end-to-end tests: on an Xvfb shared by the
// test process (unless a display is given), an isolated HOME and XDG folders, and the web
// engine's inspector server on a free loopback port, through which evaluate()
// runs script in the page.
//
//   const host = await startHost({ home, env, display });
//   await host.evaluate('localStorage.getItem("k")');   // JSON value; promises awaited
//   await host.windowInfo();   // { id, title, x, y, width, height, minWidth, minHeight, mapped }
//   await host.screenshot('/tmp/shot.png');
//   await host.close();        // WM_DELETE_WINDOW, as a window manager would send
//   await host.exitCode();     // { code, signal, stderr }: once the host and its helpers are gone
//   host.kill();               // the host and the engine's helper processes
//   removeHome(home);          // for a home you passed in, after exitCode()
//   host.proc, host.home, host.display, host.startedAt
//
// Run with `node --experimental-websocket` (Node 20). The binary is
// $VELLORA_BIN, else build/vellora.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, existsSync, chmodSync, readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const hostBin = process.env.VELLORA_BIN || join(repo, 'build', 'vellora');
// The close helper is built beside the host (CMake target e2e_wm_close).
const closeHelper = (bin) => process.env.VELLORA_WM_CLOSE || join(dirname(bin), 'e2e_wm_close');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function freePort() {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.once('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

// Starts Xvfb on a display number it picks itself; answers { display, proc, stop }.
// On a loaded machine its start-up takes seconds (the GL driver it loads probes every
// core in turn), so it is waited for as long as a host start may take, and a server that
// did not come up is not left behind to keep the test process alive.
export async function startXvfb({ screen = '1600x1000x24', ms = 60000 } = {}) {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr = (stderr + d).slice(-2000); });
  const stop = () => { if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM'); };
  try {
    const display = await new Promise((res, rej) => {
      let buf = '';
      const timer = setTimeout(() => rej(new Error(`Xvfb did not start in ${ms} ms: ${stderr}`)), ms);
      proc.stdio[3].on('data', (d) => {
        buf += d;
        if (buf.includes('\n')) {
          clearTimeout(timer);
          res(':' + buf.trim());
        }
      });
      proc.once('exit', (c, sig) => { clearTimeout(timer); rej(new Error(`Xvfb exited with ${c ?? sig}: ${stderr}`)); });
    });
    return { display, proc, stop };
  } catch (e) {
    stop();
    throw e;
  }
}

// One X server for all the hosts a test process starts, begun on first use and ended
// with the process: a server per host cost seconds of each start on a busy machine.
// Hosts in a file run one after the other or side by side, as windows on one screen.
let shared = null;
export function sharedDisplay() {
  if (!shared) {
    shared = startXvfb().then((x) => {
      // It must not hold the test process open once the tests are done.
      x.proc.unref();
      x.proc.stderr.unref();
      x.proc.stdio[3].unref();
      process.on('exit', x.stop);
      x.proc.once('exit', () => { shared = null; });
      return x.display;
    });
    shared.catch(() => { shared = null; });
  }
  return shared;
}

// Pids of the processes in process group `pgid` (the host and the engine's
// web and network processes, which it starts in its own group).
function groupMembers(pgid) {
  const pids = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) === pgid && fields[0] !== 'Z') pids.push(Number(d));
    } catch {}
  }
  return pids;
}

function killGroup(pgid) {
  try {
    process.kill(-pgid, 'SIGKILL');
  } catch {}
}

// Hosts still running when the test process ends go with it.
const running = new Set();
process.on('exit', () => { for (const pgid of running) killGroup(pgid); });

// Removes a home folder the host wrote to; the engine's processes may still be
// closing files for a moment after the host itself ended.
export function removeHome(home) {
  rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}

// The folders the host reads from the environment, all under `home`.
export function isolatedEnv(home) {
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_STATE_HOME: join(home, '.local', 'state'),
    XDG_RUNTIME_DIR: join(home, '.run'),
  };
  for (const d of Object.values(env)) mkdirSync(d, { recursive: true });
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  return env;
}

class Inspector {
  constructor(ws) {
    this.ws = ws;
    this.target = null;
    this.outer = 0;
    this.inner = 0;
    this.pending = new Map();
    this.targetReady = null;
    this.evals = 0;
    this.console = [];  // console messages, once Console.enable was sent
    ws.addEventListener('message', (e) => this.onMessage(JSON.parse(e.data)));
    ws.addEventListener('close', () => {
      for (const { reject } of this.pending.values()) reject(new Error('inspector connection closed'));
      this.pending.clear();
    });
  }

  onMessage(m) {
    if (m.method === 'Target.targetCreated') {
      if (!this.target) this.target = m.params.targetInfo.targetId;
      this.targetReady?.();
    } else if (m.method === 'Target.didCommitProvisionalTarget') {
      this.target = m.params.newTargetId;
    } else if (m.method === 'Target.targetDestroyed') {
      if (this.target === m.params.targetId) this.target = null;
    } else if (m.method === 'Target.dispatchMessageFromTarget') {
      const r = JSON.parse(m.params.message);
      if (r.method === 'Console.messageAdded') this.console.push(r.params.message);
      const p = this.pending.get(r.id);
      if (!p) return;
      this.pending.delete(r.id);
      if (r.error) p.reject(new Error(r.error.message));
      else p.resolve(r.result);
    }
  }

  async waitTarget(ms) {
    const end = Date.now() + ms;
    while (!this.target) {
      if (Date.now() > end) throw new Error('no inspectable page');
      await new Promise((r) => {
        this.targetReady = r;
        setTimeout(r, 100);
      });
    }
  }

  send(method, params) {
    const id = ++this.inner;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({
        id: ++this.outer,
        method: 'Target.sendMessageToTarget',
        params: { targetId: this.target, message: JSON.stringify({ id, method, params }) },
      }));
    });
  }

  // Runs a synchronous expression in one round trip, its value by value. For
  // what ends the page (a reload): evaluate's second round trip would find the
  // page gone.
  async run(expr, ms = 15000) {
    await this.waitTarget(ms);
    const r = await this.send('Runtime.evaluate', { expression: expr, returnByValue: true });
    if (r.wasThrown) throw new Error(r.result.description || 'evaluation failed');
    return r.result.value;
  }

  // Evaluates an expression in the page; its (awaited) value comes back as JSON.
  // The settled value is left in a page-side map and fetched by value: a
  // promise handle would not survive the engine discarding its handles, which
  // it does when a navigation starts, even one the host refuses.
  async evaluate(expr, ms = 15000) {
    await this.waitTarget(ms);
    const key = ++this.evals;
    const start = `((m) => { (async () => (${expr}))().then(
        (v) => JSON.stringify({ v: v === undefined ? null : v }),
        (e) => JSON.stringify({ e: String(e) + (e && e.stack ? '\\n' + e.stack : '') })).then((s) => m.set(${key}, s)); return 0; })(
      globalThis.__e2eResults || (globalThis.__e2eResults = new Map()))`;
    const take = `(() => { const m = globalThis.__e2eResults; const s = m && m.get(${key});
      if (s !== undefined) m.delete(${key}); return s === undefined ? null : s; })()`;
    const value = async (expression) => {
      const r = await this.send('Runtime.evaluate', { expression, returnByValue: true });
      if (r.wasThrown) throw new Error(r.result.description || 'evaluation failed');
      return r.result.value;
    };
    const end = Date.now() + ms;
    await value(start);
    for (;;) {
      const s = await value(take);
      if (s !== null) {
        const out = JSON.parse(s);
        if ('e' in out) throw new Error(out.e);
        return out.v;
      }
      if (Date.now() > end) throw new Error('evaluate timed out: ' + expr.slice(0, 200));
      await sleep(15);
    }
  }
}

async function connectInspector(port, ms) {
  const end = Date.now() + ms;
  let lastErr;
  while (Date.now() < end) {
    try {
      const html = await (await fetch(`http://127.0.0.1:${port}/`)).text();
      const path = html.match(/socket\/\d+\/\d+\/WebPage/);
      if (path) {
        const ws = new WebSocket(`ws://127.0.0.1:${port}/${path[0]}`);
        await new Promise((res, rej) => {
          ws.addEventListener('open', res, { once: true });
          ws.addEventListener('error', () => rej(new Error('inspector socket failed')), { once: true });
        });
        return new Inspector(ws);
      }
    } catch (e) {
      lastErr = e;
    }
    await sleep(150);
  }
  throw new Error('inspector not reachable' + (lastErr ? ': ' + lastErr.message : ''));
}

export async function startHost({ home, env = {}, display, bin = hostBin, timeout = 60000 } = {}) {
  const ownHome = !home;
  home = home || mkdtempSync(join(tmpdir(), 'vellora-e2e-'));
  if (!display) display = await sharedDisplay();
  const port = await freePort();
  const childEnv = {
    ...process.env,
    ...isolatedEnv(home),
    DISPLAY: display,
    GDK_BACKEND: 'x11',
    NO_AT_BRIDGE: '1',
    // No session bus: without one GLib would launch a bus daemon per start,
    // which outlives the host; everything the host uses works without it.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, '.run', 'no-bus')}`,
    WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}`,
    ...env,
  };
  delete childEnv.WAYLAND_DISPLAY;
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete childEnv[k];

  let inspector = null;
  const startedAt = Date.now();
  // Its own process group, so the engine's helper processes end with it.
  const proc = spawn(bin, [], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  running.add(proc.pid);
  let stderr = '';
  let stdout = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  proc.stdout.on('data', (d) => { stdout += d; });
  const exited = new Promise((res) => {
    proc.once('exit', async (code, signal) => {
      inspector?.ws.close();
      // The exit counts once nothing of the host's group writes any more:
      // helpers get a few seconds to follow on their own, then are killed.
      for (let i = 0; i < 50 && groupMembers(proc.pid).length; i++) await sleep(100);
      killGroup(proc.pid);
      for (let i = 0; i < 20 && groupMembers(proc.pid).length; i++) await sleep(50);
      running.delete(proc.pid);
      if (ownHome) removeHome(home);
      res({ code, signal, stderr, stdout });
    });
  });

  const x = (cmd, args) => run(cmd, args, { env: { ...process.env, DISPLAY: display } });
  const findWindow = async () => {
    const { stdout: ids } = await x('xdotool', ['search', '--pid', String(proc.pid), '--name', '^Vellora$']);
    for (const id of ids.split('\n').filter(Boolean)) {
      const { stdout: info } = await x('xwininfo', ['-id', id]);
      if (/Map State: IsViewable/.test(info)) return id;
    }
    return ids.split('\n').filter(Boolean)[0];
  };

  const host = {
    proc,
    home,
    display,
    port,
    startedAt, // Date.now() when the process was spawned
    evaluate: (expr, ms) => inspector.evaluate(expr, ms),
    // Every console message of the page so far (the engine replays the earlier
    // ones when asked the first time), then those that follow.
    async consoleMessages() {
      await inspector.waitTarget(15000);
      if (!inspector.consoleOn) {
        await inspector.send('Console.enable', {});
        inspector.consoleOn = true;
      }
      return inspector.console.map((m) => ({ level: m.level, source: m.source, text: m.text }));
    },
    run: (expr, ms) => inspector.run(expr, ms),
    exitCode: () => exited,
    async screenshot(file) {
      await x('import', ['-window', 'root', file]);
      return file;
    },
    async windowInfo() {
      const id = await findWindow();
      if (!id) return null;
      const { stdout: info } = await x('xwininfo', ['-id', id]);
      const { stdout: hints } = await x('xprop', ['-id', id, 'WM_NORMAL_HINTS', 'WM_NAME']);
      const num = (re, s = info) => Number((s.match(re) || [])[1]);
      const min = hints.match(/minimum size: (\d+) by (\d+)/);
      return {
        id,
        title: (hints.match(/WM_NAME\(\w+\) = "(.*)"/) || [])[1],
        x: num(/Absolute upper-left X:\s+(-?\d+)/),
        y: num(/Absolute upper-left Y:\s+(-?\d+)/),
        width: num(/Width:\s+(\d+)/),
        height: num(/Height:\s+(\d+)/),
        minWidth: min ? Number(min[1]) : null,
        minHeight: min ? Number(min[2]) : null,
        mapped: /Map State: IsViewable/.test(info),
      };
    },
    // Resizes the window as a user dragging its border would (no WM here).
    async resize(width, height) {
      await x('xdotool', ['windowsize', await findWindow(), String(width), String(height)]);
    },
    async close() {
      const id = await findWindow();
      if (!id) throw new Error('no window to close');
      const helper = closeHelper(bin);
      if (!existsSync(helper)) throw new Error('close helper missing: ' + helper);
      await x(helper, [id]);
    },
    // Kills the host and the engine's processes; exitCode() resolves after.
    kill() {
      if (running.has(proc.pid)) killGroup(proc.pid);
    },
  };

  try {
    inspector = await Promise.race([
      connectInspector(port, timeout),
      exited.then((r) => { throw new Error(`host exited (${r.code}) before its page loaded: ${r.stderr}`); }),
    ]);
    // The view starts on an empty about:blank document, already "complete";
    // the page counts as loaded once its own `load` handlers have run. Early
    // answers may come from a document that is being replaced: ask again.
    const loaded = `location.protocol !== 'about:' && document.readyState === 'complete' &&
      performance.getEntriesByType('navigation')[0]?.loadEventEnd > 0`;
    const end = Date.now() + timeout;
    for (;;) {
      const state = await inspector.evaluate(loaded, 5000).catch((e) => e);
      if (state === true) break;
      if (Date.now() > end) throw new Error('page never finished loading: ' + state);
      await sleep(100);
    }
  } catch (e) {
    host.kill();
    throw e;
  }
  return host;
}
