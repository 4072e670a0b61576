import { describe, expect, it } from "vitest";
import type { FileEntry } from "@/records";
import {
  baseName,
  childPath,
  foldersAbove,
  parentPath,
  safeDefaultName,
  sortEntries,
  visibleEntries,
} from "@/sftp/paths";

const entry = (name: string, isDirectory = false): FileEntry => ({
  name,
  path: `/d/${name}`,
  is_directory: isDirectory,
  size: 0,
  modified: 0,
  permissions: 0,
});

describe("remote paths", () => {
  it.each([
    ["/", "x", "/x"],
    ["/srv", "x", "/srv/x"],
    ["/home/me", " spaced ", "/home/me/ spaced "],
  ])("the child of %s named %j is %s", (directory, name, path) => {
    expect(childPath(directory, name)).toBe(path);
  });

  it.each([
    ["/home/user", "/home"],
    ["/home", "/"],
    ["/", "/"],
    ["", "/"],
  ])("the parent of %j is %s", (directory, parent) => {
    expect(parentPath(directory)).toBe(parent);
  });
});

describe("local and offered names", () => {
  it.each([
    ["C:\\Users\\me\\notes.txt", "notes.txt"],
    ["/home/me/site", "site"],
    ["/home/me/site/", "unknown"],
    ["plain", "plain"],
  ])("the base name of %s is %s", (path, name) => {
    expect(baseName(path)).toBe(name);
  });

  it.each([
    ["report.pdf", "report.pdf"],
    ["../../.bashrc", ".bashrc"],
    ["a/b\\c.txt", "c.txt"],
    ["..", undefined],
    ["dir/", undefined],
  ])("a server name %j offers %j", (name, offered) => {
    expect(safeDefaultName(name)).toBe(offered);
  });
});

describe("listing order", () => {
  it("puts directories first, then names by locale, not byte order", () => {
    const sorted = sortEntries([entry("B.txt"), entry("a.txt"), entry("z", true), entry("b", true)]);
    expect(sorted.map((item) => item.name)).toEqual(["b", "z", "a.txt", "B.txt"]);
  });

  it("hides names that begin with a dot unless asked", () => {
    const entries = [entry(".bashrc"), entry("..."), entry("notes")];
    expect(visibleEntries(entries, false).map((item) => item.name)).toEqual(["notes"]);
    expect(visibleEntries(entries, true)).toHaveLength(3);
  });
});

describe("foldersAbove", () => {
  it("lists each ancestor folder once, from the top down, in order of first appearance", () => {
    expect(foldersAbove(["/srv/site/a.txt", "/srv/site/css/main.css", "/srv/site/css/x.css"])).toEqual([
      "/srv",
      "/srv/site",
      "/srv/site/css",
    ]);
  });

  it("has nothing to create for a file at the root", () => {
    expect(foldersAbove(["/a.txt"])).toEqual([]);
  });
});
