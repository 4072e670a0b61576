import { describe, expect, it } from "vitest";
import { nameOrder } from "@/sftp/name-order";

// The reference is the order the panel shows: localeCompare with no arguments.
const byLocale = (names: readonly string[], locale?: string) => [...names].sort((a, b) => a.localeCompare(b, locale));
const byOrder = (names: readonly string[], locale?: string) => {
  const order = nameOrder(locale);
  return names
    .map((name) => ({ name, modelled: order.modelled(name) }))
    .sort((a, b) => order.compare(a.name, a.modelled, b.name, b.modelled))
    .map(({ name }) => name);
};

function randomNames(count: number, alphabet: string, seed: number): string[] {
  let state = seed;
  const next = () => (state = (state * 48271) % 2147483647);
  return Array.from({ length: count }, () => {
    let name = "";
    for (let n = 1 + (next() % 10); n > 0; n--) name += alphabet[next() % alphabet.length];
    return name;
  });
}

const PRINTABLE = Array.from({ length: 95 }, (_, i) => String.fromCharCode(0x20 + i)).join("");

describe("name order", () => {
  it.each([
    ["file names of the panel's example", ["B.txt", "a.txt", "b"]],
    [
      "case and punctuation",
      ["a", "A", "ab", "Ab", "aB", "a-b", "a_b", "a.b", "a b", "a", "_a", "-a", ".a", "~a", "10", "9", "1a", "a1"],
    ],
    [
      "names of one prefix",
      ["entry-000010", "entry-00001", "entry-000009", "Entry-000009", "entry_000009", "entry.000009"],
    ],
    [
      "other characters",
      ["été", "ete", "Été", "zèbre", "zebra", "ünïcode", "unicode", "日本", "a\tb", "a b", "🙂", "a"],
    ],
    ["printable ASCII, random", randomNames(3000, PRINTABLE, 7)],
    ["letters, digits and file punctuation, random", randomNames(3000, "aAbBcCzZ019._- ", 11)],
    ["mixed with accented letters, random", randomNames(2000, "aAeEéÉzZ._-0", 13)],
  ])("sorts %s as localeCompare does", (_, names) => {
    expect(byOrder(names)).toEqual(byLocale(names));
  });

  it("compares ASCII names by ranks in a locale that keeps ASCII in its root order, others by the collator", () => {
    expect(nameOrder("en").modelled("entry-000001.txt")).toBe(true);
    expect(nameOrder("en").modelled("été")).toBe(false);
    expect(nameOrder("cs").modelled("entry-000001.txt")).toBe(false);
  });

  it.each([
    ["da", ["aa", "z", "ab", "Aa", "å", "a"]],
    ["cs", ["ch", "h", "i", "cz", "c", "d"]],
    ["lt", ["y", "i", "j", "k"]],
    ["th", ["a-b", "ab", "a b", "a_b", "ac"]],
  ])("leaves the names of %s, whose collation tailors ASCII, to the collator", (locale, names) => {
    expect(byOrder(names, locale)).toEqual(byLocale(names, locale));
    expect(byOrder(randomNames(1000, PRINTABLE, 17), locale)).toEqual(
      byLocale(randomNames(1000, PRINTABLE, 17), locale),
    );
  });
});
