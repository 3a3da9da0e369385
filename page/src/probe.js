// The reachability probe of the portal's addresses.

// An address the application uses without asking, as browsers call an origin potentially
// trustworthy: https (its certificate is checked when connecting) or plain http to this
// computer (localhost, 127.0.0.0/8, ::1). Plain http to another computer may be anyone on the
// network of the moment. The native side (trustworthy_by_itself) keeps the same rule.
export function trustedByItself(address) {
  let parsed;
  try {
    parsed = new URL(address);
  } catch {
    return false;
  }
  if (parsed.protocol === "https:") return parsed.hostname !== "";
  if (parsed.protocol !== "http:") return false;
  const host = parsed.hostname;
  return host === "localhost" || /^127\.\d+\.\d+\.\d+$/.test(host) || host === "[::1]" ||
    /^\[::ffff:7f[0-9a-f]{2}:[0-9a-f]{1,4}\]$/.test(host);
}

const PROBE_HEAD_START_MS = 250;
const PROBE_LIMIT_MS = 4000;

// Asks every address at once with one HEAD request; any answer at all, whatever its status,
// means something listens there. An answer counts once each more preferred address has failed
// or had its head start (250 ms for each place ahead), so a preferred address that answers a
// little later still wins, and once one answers nothing waits for a slower, less preferred
// one. Resolves with the address chosen, or null when none answers within 4 seconds.
export function pickAddress(addresses) {
  return new Promise((resolve) => {
    const outcomes = addresses.map(() => "pending");
    const headStartOver = addresses.map((_, index) => index === 0);
    const controllers = addresses.map(() => new AbortController());
    const timers = [];
    let finished = false;
    const finish = (address) => {
      if (finished) return;
      finished = true;
      for (const timer of timers) clearTimeout(timer);
      for (const controller of controllers) controller.abort();
      resolve(address);
    };
    const decide = () => {
      let earlierFailed = true;
      for (let index = 0; index < addresses.length; index += 1) {
        if (outcomes[index] === "answered" && (headStartOver[index] || earlierFailed)) {
          finish(addresses[index]);
          return;
        }
        earlierFailed = earlierFailed && outcomes[index] === "failed";
      }
      if (earlierFailed) finish(null);
    };
    timers.push(setTimeout(() => finish(null), PROBE_LIMIT_MS));
    addresses.forEach((address, index) => {
      if (index > 0) {
        timers.push(setTimeout(() => {
          headStartOver[index] = true;
          decide();
        }, index * PROBE_HEAD_START_MS));
      }
      fetch(address, { method: "HEAD", mode: "no-cors", cache: "no-store", signal: controllers[index].signal })
        .then(() => "answered", () => "failed")
        .then((outcome) => {
          outcomes[index] = outcome;
          decide();
        });
    });
    decide();
  });
}

export async function isReachable(url) {
  return (await pickAddress([url])) !== null;
}
