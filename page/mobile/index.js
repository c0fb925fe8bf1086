// Front door of the touch shell; the shell itself comes with this subsystem.
export function isMobileApp() {
  try { return localStorage.getItem('zemq:view') === 'mobile'; } catch (_) { return false; }
}

export function mountMobile() {}
export function mobRefresh() {}
