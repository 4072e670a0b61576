// Command failures are plain texts, shown as they come; the page's own errors
// are Error objects, shown as "Error: " and their message.
export function errorText(err: unknown): string {
  return typeof err === "string" ? err : String(err);
}
