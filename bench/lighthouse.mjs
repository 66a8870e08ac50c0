// Lighthouse (mobile preset: a mid-range phone, simulated slow 4G and 4x CPU slowdown) on the
// page as the bridge serves it, in Debian's Chromium. Prints the category scores and the
// largest contentful paint over the runs, and the audits that failed in any run.
//
//   node bench/lighthouse.mjs [--runs 5] [--url http://host:port/] [--json FILE]
//
// --json FILE keeps every run's full report (an array of Lighthouse results) for the audits this
// summary leaves out: the LCP element, the main-thread breakdown, long tasks, request chains.
//
// Without --url it starts build/ambla (AMBLA_BIN to choose another) with the simulated
// treadmill on a free loopback port; the page files are embedded at build time, so rebuild the
// bridge after changing web/. Not part of scripts/test: the figures depend on the machine.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import lighthouse from 'lighthouse';
import { machineLine, median, spread, startBridge, table, takeOption, waitFor } from './lib.mjs';

const CATEGORIES = ['performance', 'accessibility', 'best-practices', 'seo'];
const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Chromium with its DevTools port, in a fresh profile, ended by the returned close().
async function launchChromium() {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'ambla-lighthouse-'));
  const child = spawn('/usr/bin/chromium', [...FLAGS, '--remote-debugging-port=0', `--user-data-dir=${profile}`, 'about:blank'],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { stderr += d; });
  const port = await waitFor(() => {
    if (child.exitCode !== null) throw new Error(`chromium ended: ${stderr}`);
    return Number(stderr.match(/DevTools listening on ws:\/\/[^:]+:(\d+)\//)?.[1]);
  }, 'the DevTools port');
  return {
    port,
    close: async () => {
      child.kill('SIGKILL');
      if (child.exitCode === null) await once(child, 'exit');
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// One Lighthouse run in a fresh browser, so that no cache carries over between runs.
async function audit(url) {
  const chromium = await launchChromium();
  try {
    const result = await lighthouse(url, { port: chromium.port, output: 'json', logLevel: 'error', onlyCategories: CATEGORIES });
    return result.lhr;
  } finally {
    await chromium.close();
  }
}

async function main() {
  const args = process.argv.slice(2);
  const runs = Number(takeOption(args, 'runs', '5'));
  let url = takeOption(args, 'url', null);
  const jsonFile = takeOption(args, 'json', null);
  // A pairing code of its own, so that the person's is never read or made.
  const configHome = url ? null : await mkdtemp(path.join(os.tmpdir(), 'ambla-lighthouse-config-'));
  const bridge = url ? null : await startBridge({ env: { XDG_CONFIG_HOME: configHome } });
  url ??= `${bridge.base}/`;
  try {
    console.log(machineLine());
    const reports = [];
    for (let i = 0; i < runs; i++) reports.push(await audit(url));
    if (jsonFile) await writeFile(jsonFile, JSON.stringify(reports));
    console.log(`Lighthouse ${reports[0].lighthouseVersion}, ${reports[0].configSettings.formFactor}, ${runs} runs of ${url}\n`);

    const score = (lhr, id) => lhr.categories[id]?.score ?? NaN;
    const numeric = (lhr, id) => lhr.audits[id]?.numericValue ?? NaN;
    const rows = CATEGORIES.map((id) => [id, spread(reports.map((r) => score(r, id)), 2)]);
    for (const [id, label] of [
      ['first-contentful-paint', 'first contentful paint (ms)'],
      ['largest-contentful-paint', 'largest contentful paint (ms)'],
      ['total-blocking-time', 'total blocking time (ms)'],
      ['cumulative-layout-shift', 'cumulative layout shift'],
      ['speed-index', 'speed index (ms)'],
    ]) {
      rows.push([label, spread(reports.map((r) => numeric(r, id)), id === 'cumulative-layout-shift' ? 3 : 0)]);
    }
    table('Scores and timings: median (min–max)', ['figure', 'value'], rows);

    // Every audit below full marks in some run (weighted or an opportunity such as "minify
    // JavaScript"), with the runs it failed in.
    const failed = new Map();
    for (const lhr of reports) {
      for (const category of Object.values(lhr.categories)) {
        for (const ref of category.auditRefs) {
          const a = lhr.audits[ref.id];
          if (['informative', 'notApplicable', 'manual'].includes(a.scoreDisplayMode)) continue;
          if (a.score === null || a.score >= 1) continue;
          const entry = failed.get(a.id) ?? { title: a.title, category: category.id, scores: [], shown: a.displayValue ?? '' };
          entry.scores.push(a.score);
          failed.set(a.id, entry);
        }
      }
    }
    table('Audits below full marks', ['audit', 'category', 'runs', 'median score', 'shown'],
      [...failed].map(([id, e]) => [`${id} (${e.title})`, e.category, `${e.scores.length}/${runs}`, median(e.scores).toFixed(2), e.shown]));
  } finally {
    await bridge?.stop();
    if (configHome) await rm(configHome, { recursive: true, force: true });
  }
}

await main();
