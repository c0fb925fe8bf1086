// Every route of the printed table against every kind of caller, over real
// HTTP: each gets the answer of the route's declared sign-in and role check,
// or passes it. A JSON body that does not parse shows the pass without
// letting the handler act (it is read only once the check passed).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, startService, stopService, call, signUp, addMember, sql, freshEmail, agreementOf } from './harness.mjs';

const pageDir = mkdtempSync(join(tmpdir(), 'vellora-roles-'));
const page = join(pageDir, 'index.html');
writeFileSync(page, '<!DOCTYPE html><html><head></head><body></body></html>');

let svc, table, project, media;
const who = {};

before(async () => {
  const adminEmail = freshEmail('admin');
  svc = await startService({ admin: adminEmail, page });
  const publisher = async () => signUp(svc, undefined, 'correct horse',
    { account_type: 'editor', agreement: await agreementOf(svc, 'Maison Plume') });
  [who.owner, who.editor, who.viewer, who.stranger, who.trainer, who.admin] = await Promise.all([
    signUp(svc), signUp(svc), signUp(svc), signUp(svc), publisher(), signUp(svc, adminEmail)]);
  const r = await call(svc, 'POST', '/projects', { token: who.owner.token, body: { nom: 'Rôles', json_data: [] } });
  assert.equal(r.status, 200, r.text);
  project = r.json.project.id;
  addMember(svc, project, who.editor.id, 'editor');
  addMember(svc, project, who.viewer.id, 'viewer');
  media = 'm_' + '0'.repeat(24);
  sql(svc, `INSERT INTO media (id, project_id, file_key, orig_name, cards, w, h, bytes, full_b64, thumb_b64,
            created_by, created_at) VALUES ('${media}', '${project}', '${'0'.repeat(32)}', 'a.jpg', '[]', 1, 1, 0,
            '', '', '${who.owner.id}', '${new Date().toISOString()}')`);
  const out = execFileSync(BIN, ['--routes', '--db', join(svc.dir, 'unused.db'), '--outbox', svc.outbox,
    '--page', page], { encoding: 'utf8' });
  table = out.trim().split('\n').map((line) => {
    const [method, path, role, handler, auth, body, project] = line.split(' ');
    return { method, path, role, handler, auth, body, project };
  });
});
after(async () => { await stopService(svc); });

const PROJECT_ROLES = new Set(['member', 'editor', 'owner']);

// The path of a route pattern, its captures filled: the project (or its
// image, as the table says) for a project role, a value of the right shape
// otherwise.
function pathOf(route) {
  let first = true;
  const filled = route.path.replace(/\(([^()]*)\)/g, (_, inner) => {
    const isFirst = first;
    first = false;
    if (isFirst && PROJECT_ROLES.has(route.role)) {
      if (route.project === 'path') return project;
      if (route.project === 'media') return media;
      throw new Error(`no value for a project read from ${route.project} in ${route.path}`);
    }
    if (inner === '[0-9a-f]{32}') return 'f'.repeat(32);
    if (inner === '[^/]+') return 'x_0';
    if (inner === '[A-Za-z0-9_-]+') return 'x_0';
    throw new Error(`no value for (${inner}) in ${route.path}`);
  });
  return filled.replace(/\\\./g, '.');
}

// What the check answers `principal` on `route`: null when it lets them by.
function expected(route, principal) {
  if (principal === 'none') return route.auth === 'required' ? { status: 401, code: 'unauthorized' } : null;
  const refuse = (code) => ({ status: 403, code });
  const member = ['owner', 'editor', 'viewer'].includes(principal);
  switch (route.role) {
    case 'none': return null;
    case 'admin': return principal === 'admin' ? null : refuse('not_admin');
    case 'trainer': return ['trainer', 'admin'].includes(principal) ? null : refuse('not_trainer');
    case 'member': return member ? null : refuse('not_member');
    case 'editor':
      if (!member) return refuse('not_member');
      return principal === 'viewer' ? refuse('read_only') : null;
    case 'owner':
      if (!member) return refuse('not_member');
      return principal === 'owner' ? null : refuse('forbidden_role');
    default: throw new Error(`unknown role ${route.role} of ${route.handler}`);
  }
}

const REFUSALS = new Set(['unauthorized', 'not_admin', 'not_trainer', 'not_member', 'read_only', 'forbidden_role']);

async function ask(route, principal) {
  const headers = {};
  if (principal !== 'none') headers.Authorization = 'Bearer ' + who[principal].token;
  let body;
  if (route.body === 'json' || route.body === 'raw') {
    headers['Content-Type'] = 'application/json';
    body = '{"unclosed":';
  }
  const res = await fetch(svc.base + pathOf(route), { method: route.method, headers, body, redirect: 'manual' });
  const text = await res.text();
  let json;
  try { json = JSON.parse(text); } catch { json = undefined; }
  return { status: res.status, code: json?.code, text };
}

test('the table names every route once, with a handler and a known role', () => {
  assert.ok(table.length >= 90, `only ${table.length} routes printed`);
  const seen = new Set();
  for (const r of table) {
    assert.match(r.method, /^(GET|POST|PUT|PATCH|DELETE)$/, JSON.stringify(r));
    assert.match(r.handler, /^[a-z_]+$/, JSON.stringify(r));
    assert.ok(['none', 'member', 'editor', 'owner', 'trainer', 'admin'].includes(r.role), JSON.stringify(r));
    assert.ok(['none', 'optional', 'required'].includes(r.auth), JSON.stringify(r));
    const key = r.method + ' ' + r.path;
    assert.ok(!seen.has(key), 'twice: ' + key);
    seen.add(key);
  }
  // A route asking a role asks for the session first.
  for (const r of table.filter((r) => r.role !== 'none')) assert.equal(r.auth, 'required', r.handler);
});

test('every route answers every caller as its declared check says', async () => {
  const principals = ['none', 'stranger', 'owner', 'editor', 'viewer', 'trainer', 'admin'];
  const wrong = [];
  for (const route of table) {
    for (const principal of principals) {
      const want = expected(route, principal);
      const got = await ask(route, principal);
      const where = `${route.method} ${route.path} (${route.handler}) as ${principal}: ${got.status} ${got.text.slice(0, 120)}`;
      if (want) {
        if (got.status !== want.status || got.code !== want.code) wrong.push(`${where}; wanted ${want.status} ${want.code}`);
      } else if (REFUSALS.has(got.code)) {
        wrong.push(`${where}; wanted a pass`);
      } else if (route.body === 'json' && (got.status !== 400 || got.code !== 'bad_json')) {
        // Past the check, the body is read before the handler runs.
        wrong.push(`${where}; wanted the body's 400 bad_json`);
      }
    }
  }
  assert.deepEqual(wrong, []);
  // Nothing was changed by the passes: the project and its members stand.
  assert.equal(sql(svc, `SELECT COUNT(*) FROM members WHERE project_id = '${project}'`), '3');
});
