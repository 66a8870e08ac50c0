// What the download row of the settings says about the bridge program, from the platform
// text of the bridge's api/info ("windows/amd64", "linux/arm64"…). No DOM here.

const SYSTEMS = { windows: 'Windows', linux: 'Linux', darwin: 'macOS' };

/**
 * The row's label, its explanatory line and the saved file's name. Windows builds exist
 * for one processor only, so their label names none; other systems say which one.
 * Returns null when the text is not "system/processor".
 */
export function bridgeDownload(platform) {
  const m = /^([a-z0-9_]+)\/([a-z0-9_]+)$/i.exec(String(platform ?? ''));
  if (!m) return null;
  const [, system, cpu] = m;
  const name = SYSTEMS[system.toLowerCase()] ?? system;
  if (system.toLowerCase() === 'windows') {
    return { label: 'Pont pour Windows', hint: "Le pont pour l'ordinateur — Windows 10 ou 11.", file: 'ambla.exe' };
  }
  return { label: `Pont pour ${name} (${cpu})`, hint: `Le pont pour l'ordinateur — ${name}, processeur ${cpu}.`, file: 'ambla' };
}

/**
 * What a browser without Web Bluetooth is told: why, then what works from this very browser. A
 * Chromium browser has it switched off (a setting, a policy, or Linux without its flag), so another
 * browser is named only to the others; the bridge's page and the demo work from any browser.
 * `secure`: whether the page is a secure context (Web Bluetooth exists only there).
 */
export function noBluetoothAdvice({ userAgent, secure }) {
  const ua = String(userAgent ?? '');
  const chromium = /(Chrome|Chromium|Edg|EdgA)\//.test(ua) && !/\b(SamsungBrowser|OPR|YaBrowser)\//.test(ua);
  const bridge = 'le pont Ambla lancé sur un ordinateur près du tapis (sa page s’ouvre dans tout navigateur)';
  const demo = 'le mode démonstration (Réglages)';
  if (!secure) {
    return `Le Bluetooth Web n’est permis qu’aux pages en https ou sur cet ordinateur. Depuis cette adresse, passe par ${bridge}, ou essaie ${demo}.`;
  }
  if (chromium) {
    return `Le Bluetooth Web est désactivé dans ce navigateur. Depuis celui-ci, passe par ${bridge}, ou essaie ${demo}.`;
  }
  return `Ce navigateur ne gère pas le Bluetooth Web : ouvre cette page dans Chrome ou Edge. Depuis celui-ci, passe par ${bridge}, ou essaie ${demo}.`;
}
