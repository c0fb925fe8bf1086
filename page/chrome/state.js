// The custom theme over the palette and the state of its pushes.
export const chromeState = {
  CUSTOM_THEME: { tokens: {}, relief: false, bg: null }, // six colour overrides and the relief over the palette
  _activePresetId: null, // id of the named theme last saved or loaded
  _themeApplying: false, // an account theme is being applied: nothing is pushed meanwhile
  _themeCloudLoaded: false, // the account's answer about the theme has been applied
};
