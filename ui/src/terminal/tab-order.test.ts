import { describe, expect, it } from "vitest";
import { mergeTabOrder, moveTab } from "@/terminal/tab-order";

describe("tab strip order", () => {
  it.each([
    { order: [], ids: ["4", "local_0"], merged: ["4", "local_0"] },
    { order: ["local_0", "4"], ids: ["4", "5", "local_0"], merged: ["local_0", "4", "5"] },
    { order: ["5", "4", "local_0"], ids: ["4", "local_0"], merged: ["4", "local_0"] },
    { order: ["local_1", "4"], ids: ["4", "9", "local_1", "local_2"], merged: ["local_1", "4", "9", "local_2"] },
  ])("$order with the registry $ids shows $merged", ({ order, ids, merged }) => {
    expect(mergeTabOrder(order, ids)).toEqual(merged);
  });

  it.each([
    { dragged: "a", target: "c", moved: ["b", "c", "a", "d"] },
    { dragged: "d", target: "b", moved: ["a", "d", "b", "c"] },
    { dragged: "b", target: "b", moved: ["a", "b", "c", "d"] },
    { dragged: "b", target: null, moved: ["a", "b", "c", "d"] },
    { dragged: "gone", target: "a", moved: ["a", "b", "c", "d"] },
  ])("dropping $dragged on $target gives $moved", ({ dragged, target, moved }) => {
    expect(moveTab(["a", "b", "c", "d"], dragged, target)).toEqual(moved);
  });
});
