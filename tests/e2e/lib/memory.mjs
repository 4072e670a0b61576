// The memory of the program and everything it started (WebKit's web and network processes, local
// shells), from /proc/PID/smaps_rollup.

import { readFileSync } from "node:fs";
import { processTree } from "./tavro.mjs";

function rollup(pid) {
  try {
    return readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  } catch {
    return "";
  }
}

// { rss, pss, each: { "name pid": pss } } in MiB, summed over the program's whole tree.
export function treeMemory(rootPid) {
  const total = { rss: 0, pss: 0, each: {} };
  for (const { pid } of processTree(rootPid)) {
    const text = rollup(pid);
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(text)?.[1] ?? 0) / 1024;
    let name = "";
    try {
      name = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
    } catch {
      continue;
    }
    total.rss += field("Rss");
    total.pss += field("Pss");
    total.each[`${name} ${pid}`] = Math.round(field("Pss"));
  }
  return total;
}
