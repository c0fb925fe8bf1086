// Runs before the first paint; kept tiny and free of imports.

// A stored sign-in hides the sign-in splash while it is being checked, and its account's
// name is in the header from the first paint (the style sheet draws it until the page
// writes the same text), so that the title beside it never moves.
try {
  if (localStorage.getItem('zemq:token')) {
    const d = document.documentElement;
    d.classList.add('has-tok');
    const who = ((localStorage.getItem('zemq:pseudo') || '').trim() || localStorage.getItem('zemq:user') || '').replace(/[\u0000-\u001f\u007f]/g, '');
    if (who) d.style.setProperty('--who', JSON.stringify(who + ' · '));
  }
} catch (e) { /* the splash shows */ }

// What the last start showed once its answers came: an administrator's controls, and
// the montage of a screenplay reopened. Their places are kept from the first paint, so
// that nothing beside them moves when they show.
try {
  const d = document.documentElement;
  if (localStorage.getItem('zemq:token') && localStorage.getItem('zemq:admin') === '1') d.classList.add('was-admin');
  const cur = localStorage.getItem('zemq:cur');
  if (cur && localStorage.getItem('zemq:scriptcur') === cur) d.classList.add('was-script');
} catch (e) { /* they show when they come */ }

// The page the cloud service serves to a browser (it names the service in its head)
// shows none of the desktop's folder controls.
try {
  if (document.querySelector('meta[name="vellora-api"]')) document.documentElement.classList.add('web-page');
} catch (e) { /* the desktop's controls show */ }

// Another language than the markup's: the page shows once translated, so that nothing
// drawn in French moves when its English text replaces it.
try {
  const l = localStorage.getItem('zemq:lang');
  if (l && l !== 'fr') {
    const d = document.documentElement;
    d.classList.add('lang-wait');
    // Counted from the load, by which the page's script has run however busy the
    // machine: a bound from here would show the French text a slow start has not
    // yet replaced. A load held back for good still ends it.
    const show = () => d.classList.remove('lang-wait');
    window.addEventListener('load', () => setTimeout(show, 3000), { once: true });
    setTimeout(show, 15000);
  }
} catch (e) { /* shown in French first */ }

// Remembered palette on the document element, so the first paint already has it.
try {
  document.documentElement.classList.add('pal-' + (localStorage.getItem('zemq:palette') || 'papier'));
} catch (e) { /* first paint in the root palette */ }
