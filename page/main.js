// Page entry: module scripts run once the document is parsed, so the whole markup is
// there when the start-up sequence begins.
import { startPage } from './core/lifecycle.js';

performance.mark('vellora:script');

startPage();
