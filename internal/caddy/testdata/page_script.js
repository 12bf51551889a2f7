// Runs the script of a maintenance page against a stand-in browser and prints, as JSON, what
// it did.
//
//   node page_script.js PAGE PLAN
//
// PLAN is JSON: {"now": ms, "ticks": [{"now": ms, "answer": A}, ...]}. The script starts at
// "now" (milliseconds since the epoch); each tick moves the clock, fires every timer the
// script set, and answers its requests with A: "none" (no Zarnu-Maintenance header), "error"
// (the request fails) or the header's value.
"use strict";
const fs = require("fs");
const vm = require("vm");

const html = fs.readFileSync(process.argv[2], "utf8");
const plan = JSON.parse(process.argv[3]);
const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
if (scripts.length !== 1) throw new Error(`the page has ${scripts.length} scripts, want 1`);

let now = plan.now;
let answer = "none";
let reloads = 0;
let fetches = [];
const timers = [];
const span = { textContent: "", hidden: true };

class FakeDate extends Date {
  static now() {
    return now;
  }
}

const sandbox = {
  Date: FakeDate,
  document: { getElementById: (id) => (id === "elapsed" ? span : null) },
  location: { href: "https://mail.example.com/inbox?x=1", reload: () => reloads++ },
  setInterval: (fn, ms) => timers.push({ fn, ms }),
  setTimeout: () => {
    throw new Error("the page uses setTimeout");
  },
  fetch: (url, options) => {
    fetches.push({ url, options });
    if (answer === "error") return Promise.reject(new TypeError("Failed to fetch"));
    const value = answer === "none" ? null : answer;
    return Promise.resolve({
      status: 503,
      headers: { get: (name) => (name.toLowerCase() === "zarnu-maintenance" ? value : null) },
    });
  },
};
vm.createContext(sandbox);
vm.runInContext(scripts[0], sandbox);

(async () => {
  const out = {
    start: { text: span.textContent, hidden: span.hidden, fetches: fetches.length },
    timers: timers.map((t) => t.ms),
    ticks: [],
  };
  for (const tick of plan.ticks) {
    now = tick.now;
    answer = tick.answer;
    reloads = 0;
    fetches = [];
    for (const t of timers) t.fn();
    await new Promise((resolve) => setImmediate(resolve));
    out.ticks.push({ text: span.textContent, hidden: span.hidden, reloads, fetches });
  }
  process.stdout.write(JSON.stringify(out));
})();
