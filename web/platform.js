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
