// The host bridge. The page decides and shows; every disk, network, process and window operation
// is a named command of the host bridge, `window.tessaryDesktop`, which the host (or a test's fake
// bridge) places in the page before this script runs.
export const bridge = window.tessaryDesktop;

export function call(command, args) {
  try {
    return Promise.resolve(bridge.invoke(command, args || {}));
  } catch (reason) {
    return Promise.reject(reason);
  }
}
