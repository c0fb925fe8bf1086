// Every text of every main view reads at WCAG AA against what lies under it, in every
// palette and both languages, as the colour-contrast rule of axe-core measures it (the
// checker resolves grounds through the layers, opacity and overlaps, which a hand-made
// walk does not). One page per palette and language walks the views in turn.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { expect } from '../lib/fixtures.js';
import { test } from '../lib/service.js';
import { signUp, freshEmail, agreementOf, call } from '../../service/harness.mjs';

const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const PALETTES = ['papier', 'encre', 'brume', 'amethyste', 'ondine', 'ardoise', 'foret', 'agrumes'];

test.use({ splash: true, viewport: { width: 1280, height: 820 } });
// About half a minute a page on a quiet machine: a dozen views, a sign-in and a reload.
test.describe.configure({ timeout: 240_000 });

const CARDS = [
  { id: 'c1', t: 'Le départ', p: 'Partie 1', s: '[ÉCRIT]', x: 'Elle part.', full: '<p>Elle <span style="background-color: rgba(157, 194, 58, 0.5);">part</span> à l\'aube.</p>' },
  { id: 'c2', t: 'La route', p: 'Partie 1', s: '[ESQUISSÉ]', x: 'La route.', full: '<p>La route est longue.</p>' },
  { id: 'c3', t: 'Le col', p: 'Partie 2', s: '[À DÉVELOPPER]', x: '', full: '' },
  { id: 'c4', t: 'Le retour', p: 'Partie 2', s: '[À AJOUTER]', x: 'Retour.', full: '<p>Retour.</p>' },
];

// Failing nodes of the rule within `scope`, as one line each: where, what, the two colours.
async function audit(page, view, scope) {
  await page.evaluate(() => document.fonts.ready);
  const found = await page.evaluate(async ([src, scope]) => {
    if (!window.axe) (0, eval)(src);
    const r = await window.axe.run(scope ? { include: [[scope]] } : document,
      { runOnly: { type: 'rule', values: ['color-contrast'] }, resultTypes: ['violations'] });
    return r.violations.flatMap((v) => v.nodes.map((n) => {
      const d = (n.any[0] && n.any[0].data) || {};
      const el = document.querySelector(n.target[0]);
      return `${n.target.join(' ')} «${((el && el.textContent) || '').trim().slice(0, 24)}» ${d.fgColor} on ${d.bgColor}: ${d.contrastRatio} < ${d.expectedContrastRatio}`;
    }));
  }, [AXE, scope]);
  return found.map((f) => `${view}: ${f}`);
}

const shown = (page, sel) => expect(page.locator(sel)).toHaveClass(/\bshow\b/);
const closeModal = (page, id) => page.evaluate((id) => document.getElementById(id).classList.remove('show'), id);
async function menu(page, btn, entry) {
  await page.click(btn);
  await page.locator(`${btn} + .mlist button`).filter({ hasText: entry }).first().click();
}

for (const lang of ['fr', 'en']) {
  for (const pal of PALETTES) {
    test(`every text of the main views reads at AA: ${pal}, ${lang}`, async ({ page, pageUrl, svc }) => {
      await page.addInitScript(([pal, lang, cards]) => {
        if (sessionStorage.getItem('seeded')) return;
        sessionStorage.setItem('seeded', '1');
        const set = (k, v) => localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
        set('zemq:palette', pal);
        set('zemq:lang', lang);
        set('zemq:dsWelcomed', '1');
        set('zemq:idx', [{ name: 'Film', file: 'roman.js', type: 'scenario', meta: { summary: 'Un film.' } }]);
        set('zemq:cur', 'roman.js');
        set('zemq:ovr:roman.js', cards);
      }, [pal, lang, CARDS]);
      await page.goto(pageUrl);
      await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' });
      const bad = [];
      // The sign-in screen, then the workspace as "→ Entrer en local" leaves it.
      await expect(page.locator('#splash')).toBeVisible();
      await expect(page.locator('#list .card')).toHaveCount(CARDS.length);
      bad.push(...await audit(page, 'sign-in', '#splash'));
      await page.evaluate(() => document.getElementById('splash').classList.add('hide'));
      await page.locator('#list .card').nth(0).click();
      await expect(page.locator('#e_t')).toHaveValue('Le départ');
      bad.push(...await audit(page, 'workspace and montage'));

      // A screenplay opens on its montage, with the card's sheet under the track.
      await expect(page.locator('#mtTrack')).toBeVisible();

      await page.click('#outilsBtn');
      await expect(page.locator('#toolsPane')).toBeVisible();
      bad.push(...await audit(page, 'tools', '#toolsPane'));
      await page.click('#outilsBtn');

      for (const [view, btn, entry, id] of [
        ['project sheet', '#fichesBtn', 'ℹ️', 'projInfoModal'],
        ['characters', '#fichesBtn', '🎭', 'charsModal'],
        ['objects', '#fichesBtn', '🎒', 'objectsModal'],
        ['world', '#fichesBtn', '🌍', 'worldModal'],
        ['new project', '#projMenuBtn', '＋', 'newProjModal'],
      ]) {
        await menu(page, btn, entry);
        await shown(page, '#' + id);
        bad.push(...await audit(page, view, '#' + id));
        await closeModal(page, id);
      }
      await menu(page, '#fichesBtn', '🗓');
      await expect(page.locator('#editor .tl-panel, #editor #tlFrise').first()).toBeVisible();
      bad.push(...await audit(page, 'chronology', '#editor'));

      await page.locator('.htools button[data-act="chrome.openPrefs"]').click();
      await shown(page, '#prefs');
      bad.push(...await audit(page, 'preferences', '#prefs'));
      await closeModal(page, 'prefs');
      await page.locator('.htools button[data-act="chrome.openHelp"]').click();
      await shown(page, '#helpModal');
      bad.push(...await audit(page, 'help', '#helpModal'));
      await closeModal(page, 'helpModal');

      // The mind map of a project drafted as one.
      await page.click('#projMenuBtn');
      await page.locator('#projMenuBtn + .mlist button[data-arg="true"]').click();
      await page.fill('#npName', 'Carte');
      await page.locator('#newProjModal .primary').click();
      await expect(page.locator('#mapModal')).toHaveClass(/mm-on/);
      await expect(page.locator('#mmStage .mm-node')).toHaveCount(3);
      bad.push(...await audit(page, 'mind map', '#mapModal'));

      // The publisher's console, signed in as a publisher.
      const pub = await signUp(svc, freshEmail('contraste'), 'correct horse',
        { account_type: 'editor', agreement: await agreementOf(svc, 'Maison Lise') });
      await page.evaluate(([api, pub]) => {
        localStorage.setItem('zemq:api', api);
        localStorage.setItem('zemq:authprefix', '/auth');
        localStorage.setItem('zemq:token', pub.token);
        localStorage.setItem('zemq:user', pub.email);
      }, [svc.api, pub]);
      await page.reload();
      await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' });
      await expect(page.locator('#editorConsole')).toBeVisible();
      await expect(page.locator('#ecCatalogue')).not.toHaveText(/chargement|loading/i);
      bad.push(...await audit(page, 'publisher console', '#editorConsole'));

      expect(bad).toEqual([]);
    });
  }
}
