// The modules a page module pulls in through its static imports, read from the sources themselves,
// so that a test can hold a list of them (the page's preloads) to what the code really imports.
import { readFileSync } from 'node:fs';

export const WEB = new URL('../../web/', import.meta.url);

// A static import or re-export at the start of a line: `import x from`, `import * as x from`,
// `import { a, b } from` (over several lines too), `import x, { a } from`, `export { a } from`,
// `export * from`, and the bare `import './x.js'`. Dynamic import() and JSDoc's import('…') types
// are not statements, so they do not match.
const STATIC_IMPORT = /^(?:import|export)\s*(?:(?:[\w$]+\s*,\s*)?\{[^}]*\}|\*(?:\s+as\s+[\w$]+)?|[\w$]+)?\s*(?:from\s*)?['"]([^'"]+)['"]/gm;

/** The specifiers `source` imports statically, in its order. */
export function staticImports(source) {
  return [...source.matchAll(STATIC_IMPORT)].map((m) => m[1]);
}

/**
 * Every module reached from `entry` (a file name in `webDir`) by static imports, the entry first,
 * then in the order a browser discovers them (breadth first).
 */
export function staticGraph(entry, webDir = WEB) {
  const found = [entry];
  for (let i = 0; i < found.length; i++) {
    const source = readFileSync(new URL(found[i], webDir), 'utf8');
    for (const specifier of staticImports(source)) {
      const name = new URL(specifier, new URL(found[i], webDir)).href.slice(webDir.href.length);
      if (!found.includes(name)) found.push(name);
    }
  }
  return found;
}
