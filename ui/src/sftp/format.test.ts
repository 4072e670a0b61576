import { describe, expect, it } from "vitest";
import { formatDate, formatPermissions, formatSize, parseOctalMode } from "@/sftp/format";

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [1, "1.00 B"],
    [1023, "1023.00 B"],
    [1024, "1.00 KB"],
    [1536, "1.50 KB"],
    [1048576, "1.00 MB"],
    [5 * 1024 ** 3, "5.00 GB"],
    // Past the last unit the size stays in gigabytes.
    [1024 ** 4, "1024.00 GB"],
  ])("%d bytes is %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("formatPermissions", () => {
  it.each([
    [0o100644, "644"],
    [0o40755, "755"],
    [0o104755, "755"],
    [0o7, "007"],
    [0, "000"],
  ])("mode %o shows %s", (mode, text) => {
    expect(formatPermissions(mode)).toBe(text);
  });
});

describe("parseOctalMode", () => {
  it.each([
    ["755", 493],
    ["0644", 420],
    ["4755", 2541],
    ["75x", 61],
    ["9", null],
    ["rwx", null],
    [" 755", null],
    ["", null],
  ])("%j reads as %j", (text, mode) => {
    expect(parseOctalMode(text)).toBe(mode);
  });
});

describe("formatDate", () => {
  it.each([0, 86400, 951782400, 1781568000, 4102444799])("shows %i seconds as toLocaleString does", (seconds) => {
    expect(formatDate(seconds)).toBe(new Date(seconds * 1000).toLocaleString());
  });
});
