const SIZE_UNITS = ["B", "KB", "MB", "GB"] as const;

// Sizes past the last unit stay in gigabytes rather than running off the list.
export function formatSize(bytes: number): string {
  if (bytes === 0) return "0 B";
  const index = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), SIZE_UNITS.length - 1);
  return `${(bytes / 1024 ** index).toFixed(2)} ${SIZE_UNITS[index]}`;
}

// The fields toLocaleString shows when given no options. One formatter serves every date: each
// toLocaleString call builds a formatter of its own, which cost the list's scrolling time and
// memory.
let dateFormat: Intl.DateTimeFormat | null = null;

// `modified` is in seconds since the epoch; the text is the page's local form, as toLocaleString gives it.
export function formatDate(modified: number): string {
  dateFormat ??= new Intl.DateTimeFormat(undefined, {
    year: "numeric",
    month: "numeric",
    day: "numeric",
    hour: "numeric",
    minute: "numeric",
    second: "numeric",
  });
  return dateFormat.format(new Date(modified * 1000));
}

// The three permission digits only: file type, set-id and sticky bits are not shown.
export function formatPermissions(mode: number): string {
  return mode.toString(8).slice(-3).padStart(3, "0");
}

// The leading octal digits of the text, or null when it does not start with one.
export function parseOctalMode(text: string): number | null {
  const digits = /^[0-7]+/.exec(text);
  return digits ? parseInt(digits[0], 8) : null;
}
