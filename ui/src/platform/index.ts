// The page's only door to the back end and the window shell.
import { send } from "@/platform/transport";

export type Args = Record<string, unknown>;

// Resolves with the command's JSON answer; rejects with its failure text itself (a string).
export function invoke(name: string, args: Args = {}): Promise<unknown> {
  return send(name, args);
}

export { listen, unlisten, type EventHandler, type PlatformEvent, type UnlistenFn } from "@/platform/events";
export {
  openDialog,
  saveDialog,
  type DialogFilter,
  type OpenDialogOptions,
  type SaveDialogOptions,
} from "@/platform/dialogs";
export {
  DRAG_DROP,
  DRAG_ENTER,
  DRAG_LEAVE,
  DRAG_OVER,
  dragPaths,
  dragPosition,
  type DragPosition,
} from "@/platform/drag-drop";
export { installPageHooks } from "@/platform/page-hooks";
