// Pages signed in to the real service, for the cloud specs: a tab that starts with a
// session made over the API (as a stored sign-in does) and records its notices and
// pushes, and reads of the service's copy with a session of their own, so that the
// reads never count as what a page's session was served.
import { expect } from './fixtures.js';
import { call, signUp, signIn, freshEmail, addMember } from '../../service/harness.mjs';

// Seeds the stored sign-in of `who` (and `extra` keys) before the page's first load only,
// so that a reload keeps what the page itself stored since.
export const seedSession = (page, svc, who, extra = {}) => page.addInitScript((e) => {
  if (sessionStorage.getItem('seeded')) return;
  sessionStorage.setItem('seeded', '1');
  for (const [k, v] of Object.entries(e)) localStorage.setItem(k, v);
}, {
  'zemq:dsWelcomed': '1', 'zemq:api': svc.api, 'zemq:authprefix': '/auth', 'zemq:token': who.token,
  'zemq:user': who.email, ...extra,
});

// Every notice the save line shows, in `window.__flashes`.
export const recordFlashes = (page) => page.addInitScript(() => {
  window.__flashes = [];
  document.addEventListener('DOMContentLoaded', () => {
    const s = document.getElementById('save');
    new MutationObserver(() => { if (s.textContent) window.__flashes.push(s.textContent); })
      .observe(s, { childList: true, characterData: true, subtree: true });
  });
});

// A tab of `context` signed in as `who`; it records the notices and the pushes.
// `init(page)` runs before the page loads (a bridge double, say).
export async function openAs(context, svc, who, pageUrl, { init } = {}) {
  const page = await context.newPage();
  if (init) await init(page);
  await seedSession(page, svc, who);
  await recordFlashes(page);
  page.pushes = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (r.method() === 'PUT' && /^\/api\/projects\/[^/]+$/.test(u.pathname))
      page.pushes.push({ at: Date.now(), id: u.pathname.split('/').pop(), body: JSON.parse(r.postData() || '{}'), req: r });
  });
  page.on('response', async (r) => {
    const u = new URL(r.url());
    if (r.request().method() === 'PUT' && /^\/api\/projects\/[^/]+$/.test(u.pathname)) {
      const p = page.pushes.find((x) => x.req === r.request());
      if (p) p.status = r.status();
    }
  });
  page.alerts = [];
  page.on('dialog', (d) => { page.alerts.push(d.message()); d.accept().catch(() => {}); });
  await page.goto(pageUrl);
  await expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
  return page;
}

export const flashes = (page) => page.evaluate(() => window.__flashes);

// The service's copy, read with a session of its own.
export async function stored(svc, reader, id) {
  const r = await call(svc, 'GET', '/projects/' + id, { token: reader.token });
  expect(r.status).toBe(200);
  return r.json.project;
}
export async function listed(svc, reader) {
  return (await call(svc, 'GET', '/projects', { token: reader.token })).json.projects;
}
export async function makeProject(svc, who, nom, cards, type = 'libre') {
  const r = await call(svc, 'POST', '/projects', {
    token: who.token, body: { nom, type, json_data: cards, notes: [], montages: [], meta: {} },
  });
  expect(r.status).toBe(200);
  return r.json.project.id;
}
// A card as the page writes it (every field, in the page's order), so that a page that
// opens and pushes it unchanged sends the very text the service holds.
export const card = (id, t, full = '') => ({ id, p: 'I', t, r: '', s: '[À DÉVELOPPER]', x: '', full, hist: [], notes: [], shared: false });


// An owner and an editor sharing a project of `cards`, and a session of the owner's to read the store.
export async function team(svc, nom, cards) {
  const owner = await signUp(svc, freshEmail('autrice'));
  const editor = await signUp(svc, freshEmail('editeur'));
  const pid = await makeProject(svc, owner, nom, cards);
  addMember(svc, pid, editor.id, 'editor');
  return { owner, editor, pid, reader: await signIn(svc, owner) };
}

// The project reads of a tab: whole openings and change lists.
export function projectReads(page) {
  const out = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (r.method() !== 'GET') return;
    if (/^\/api\/projects\/[^/]+$/.test(u.pathname)) out.push('whole');
    else if (/^\/api\/projects\/[^/]+\/changes$/.test(u.pathname)) out.push('changes');
  });
  return out;
}

// The copy of project `pid` this machine keeps is written and trusted.
export const heldKept = (page, pid) => page.waitForFunction((id) => {
  const user = localStorage.getItem('zemq:user');
  return !!JSON.parse(localStorage.getItem('zemq:held:' + user) || '{}')[id];
}, pid);

// Another session of the owner pushes the project as a page would, after `edit` changed
// its cards in place.
export async function pushElsewhere(svc, owner, pid, edit) {
  const other = await signIn(svc, owner);
  const doc = (await call(svc, 'GET', '/projects/' + pid, { token: other.token })).json.project;
  edit(doc.json_data);
  const r = await call(svc, 'PUT', '/projects/' + pid, {
    token: other.token,
    body: { json_data: doc.json_data, notes: doc.notes, montages: doc.montages, characters: doc.characters, objects: doc.objects, timeline: doc.timeline, type: doc.type, meta: doc.meta, editor_access: doc.editor_access },
  });
  expect(r.status).toBe(200);
}
