// Runs before the first paint; kept tiny and free of imports.

// A stored sign-in hides the sign-in splash while it is being checked.
try {
  if (localStorage.getItem('zemq:token')) document.documentElement.classList.add('has-tok');
} catch (e) { /* the splash shows */ }

// The page the cloud service serves to a browser (it names the service in its head)
// shows none of the desktop's folder controls.
try {
  if (document.querySelector('meta[name="vellora-api"]')) document.documentElement.classList.add('web-page');
} catch (e) { /* the desktop's controls show */ }

// Remembered palette on the document element, so the first paint already has it.
try {
  document.documentElement.classList.add('pal-' + (localStorage.getItem('zemq:palette') || 'papier'));
} catch (e) { /* first paint in the root palette */ }
