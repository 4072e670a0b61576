// The panel orders names as localeCompare does. A locale-aware comparison per pair is what costs in
// a folder of 100,000 entries (over a second in the window), so two names of printable ASCII
// characters, nearly every name, are compared by each character's rank in the page collator's
// primary order, taken once; names whose ranks are all equal differ only in letter case, which the
// collator decides at their first difference. Any other name is compared by the
// collator itself, and so is every name in a locale where this model does not hold (one that
// tailors ASCII, such as Danish "aa", or ignores punctuation): the model is checked against the
// collator before it is used.

const FIRST = 0x20;
const LAST = 0x7e;

interface Model {
  collator: Intl.Collator;
  // Rank + 1 of each printable ASCII character, by its code.
  ranks: Uint8Array | null;
}

// By locale; undefined stands for the page's own.
const models = new Map<string | undefined, Model>();

function primaryRanks(locale: string | undefined): Uint8Array {
  const base = new Intl.Collator(locale, { sensitivity: "base" });
  const chars = Array.from({ length: LAST - FIRST + 1 }, (_, i) => String.fromCharCode(FIRST + i)).sort(base.compare);
  const ranks = new Uint8Array(LAST + 1);
  let rank = 0;
  chars.forEach((char, i) => {
    if (i > 0 && base.compare(chars[i - 1] as string, char) !== 0) rank += 1;
    ranks[char.charCodeAt(0)] = rank + 1;
  });
  return ranks;
}

function modelled(name: string): boolean {
  for (let i = 0; i < name.length; i++) {
    const code = name.charCodeAt(i);
    if (code < FIRST || code > LAST) return false;
  }
  return true;
}

function compareByModel(a: string, b: string, ranks: Uint8Array, collator: Intl.Collator): number {
  const length = Math.min(a.length, b.length);
  for (let i = 0; i < length; i++) {
    const rankA = ranks[a.charCodeAt(i)] as number;
    const rankB = ranks[b.charCodeAt(i)] as number;
    if (rankA !== rankB) return rankA - rankB;
  }
  if (a.length !== b.length) return a.length - b.length;
  for (let i = 0; i < length; i++) {
    if (a[i] !== b[i]) return collator.compare(a[i] as string, b[i] as string);
  }
  return 0;
}

// Pairs where a locale's own rules would show: contractions, letters some alphabets move, and
// punctuation that a collator may ignore.
const PROBES = [
  "aa",
  "ab",
  "az",
  "ch",
  "cz",
  "cs",
  "d",
  "dz",
  "e",
  "ll",
  "lz",
  "ng",
  "nz",
  "th",
  "tz",
  "v",
  "w",
  "y",
  "j",
  "i",
  "z",
  "s",
  "o",
  "a-b",
  "ab",
  "a b",
  "a_b",
  "a.b",
  "A",
  "Ab",
  "aB",
];

// Deterministic pseudo-random names over letters of both cases, digits and punctuation.
function sampleNames(count: number): string[] {
  const alphabet = " !#$%&'()+,-.0123456789;=@AaBbCcXxYyZz[]^_`{}~";
  let seed = 12345;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
  return Array.from({ length: count }, () => {
    let name = "";
    for (let n = 1 + (next() % 6); n > 0; n--) name += alphabet[next() % alphabet.length];
    return name;
  });
}

function agrees(collator: Intl.Collator, ranks: Uint8Array): boolean {
  const names = [...PROBES, ...sampleNames(600)];
  for (let i = 0; i < names.length; i++) {
    const a = names[i] as string;
    const b = names[(i * 7 + 3) % names.length] as string;
    const c = names[(i + 1) % names.length] as string;
    for (const other of [b, c]) {
      const model = compareByModel(a, other, ranks, collator);
      if (Math.sign(model) !== Math.sign(collator.compare(a, other))) return false;
    }
  }
  return true;
}

function modelOf(locale: string | undefined): Model {
  let model = models.get(locale);
  if (!model) {
    const collator = new Intl.Collator(locale);
    const ranks = primaryRanks(locale);
    model = { collator, ranks: agrees(collator, ranks) ? ranks : null };
    models.set(locale, model);
  }
  return model;
}

export interface NameOrder {
  // Whether the name is compared by ranks; found once per name.
  modelled(name: string): boolean;
  // The order of localeCompare with no arguments (or with the locale given).
  compare(a: string, modelledA: boolean, b: string, modelledB: boolean): number;
}

export function nameOrder(locale?: string): NameOrder {
  const { collator, ranks } = modelOf(locale);
  if (ranks === null) return { modelled: () => false, compare: (a, _, b) => collator.compare(a, b) };
  return {
    modelled,
    compare: (a, modelledA, b, modelledB) =>
      modelledA && modelledB ? compareByModel(a, b, ranks, collator) : collator.compare(a, b),
  };
}
