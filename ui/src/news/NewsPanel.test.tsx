// @vitest-environment happy-dom
// The panel against a scripted shell bridge: fetch_rss answers when the test
// says so, so that the order of loads, panels and the clock can be chosen.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { NEWS_FEED_URL } from "../settings";
import { forget_news } from "./news_cache";
import { NewsPanel } from "./NewsPanel";

const FEED = `<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0"><channel><title>Quorvale - News</title>
<item><title>&lt;b&gt;Bold&lt;/b&gt; claims &amp; &lt;img src=x onerror=alert(1)&gt;</title><link>https://quorvale.test/news/markup</link><pubDate>sometime next week</pubDate></item>
<item><title>Winter Festival returns</title><link>https://quorvale.test/news/winter</link></item>
</channel></rss>`;

function scripted_shell() {
  const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  const pendingFeeds: Array<{ resolve(text: string): void; reject(error: string): void }> = [];
  let openReply: () => Promise<unknown> = () => Promise.resolve(null);
  window.__shell = {
    invoke(command, args) {
      calls.push({ command, args });
      if (command === "fetch_rss") return new Promise((resolve, reject) => pendingFeeds.push({ resolve, reject }));
      if (command === "plugin:opener|open_url") return openReply();
      return Promise.reject(`unexpected command ${command}`);
    },
    transformCallback: () => 0,
    unregisterListener: () => {},
  };
  return {
    calls,
    fetches: () => calls.filter((call) => call.command === "fetch_rss").length,
    answerFeed: (text: string) => act(async () => pendingFeeds.shift()?.resolve(text)),
    failFeed: (error: string) => act(async () => pendingFeeds.shift()?.reject(error)),
    refuseOpen: (error: string) => (openReply = () => Promise.reject(error)),
  };
}

let shell: ReturnType<typeof scripted_shell>;
let consoleError: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  forget_news();
  shell = scripted_shell();
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(1_765_000_000_000);
  consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const listText = () => document.querySelector(".news-list")?.textContent ?? "";

describe("NewsPanel loading", () => {
  it("asks fetch_rss for the feed, shows Loading..., then the items with their titles as text", async () => {
    render(<NewsPanel />);
    expect(shell.calls).toEqual([{ command: "fetch_rss", args: { url: NEWS_FEED_URL } }]);
    expect(listText()).toBe("Loading...");

    await shell.answerFeed(FEED);
    const titles = Array.from(document.querySelectorAll(".news-title"), (element) => element.textContent);
    expect(titles).toEqual(["<b>Bold</b> claims & <img src=...", "Winter Festival returns"]);
    expect(document.querySelector(".news-list img, .news-list b, .news-list a")).toBeNull();
    // A date the parser cannot read is shown as sent.
    expect(document.querySelector(".news-date")?.textContent).toBe("sometime next week");
  });

  it.each([
    ["fetch_rss rejects", "Unable to load news", (s: typeof shell) => s.failFeed("error sending request: connection closed")],
    ["the reply is an HTML error page", "No news available", (s: typeof shell) => s.answerFeed("<html><body><h1>500</h1></body></html>")],
    ["the feed has no items", "No news available", (s: typeof shell) => s.answerFeed("<rss><channel></channel></rss>")],
  ])("%s: %s", async (_, shown, answer) => {
    render(<NewsPanel />);
    await answer(shell);
    expect(listText()).toBe(shown);
  });

  it("a failed fetch is logged with its reason", async () => {
    render(<NewsPanel />);
    await shell.failFeed("operation timed out");
    expect(consoleError).toHaveBeenCalledWith("Failed to fetch news:", "operation timed out");
  });
});

// Steps: "open" draws a new panel (the earlier one leaves first), "close"
// removes it, "ok" and "fail" answer the oldest fetch, "wait N" moves the
// clock N ms.
type Step = "open" | "close" | "ok" | "fail" | `wait ${number}`;

async function run(steps: Step[]) {
  let panel: ReturnType<typeof render> | null = null;
  for (const step of steps) {
    if (step === "open") {
      panel?.unmount();
      panel = render(<NewsPanel />);
    } else if (step === "close") {
      panel?.unmount();
      panel = null;
    } else if (step === "ok") {
      await shell.answerFeed(FEED);
    } else if (step === "fail") {
      await shell.failFeed("connection refused");
    } else {
      vi.setSystemTime(Date.now() + Number(step.slice("wait ".length)));
    }
  }
}

describe("the news cache shared by every panel", () => {
  const ITEMS = "Winter Festival returns";
  it.each<[string, Step[], number, string]>([
    ["a panel 299 s after a load shows the cached items without a fetch", ["open", "ok", "close", "wait 299000", "open"], 1, ITEMS],
    ["a panel 300 s after a load fetches again", ["open", "ok", "close", "wait 300000", "open"], 2, "Loading..."],
    ["a load that ends after its panel has gone still fills the cache", ["open", "close", "ok", "open"], 1, ITEMS],
    ["a failure is not cached: the next panel fetches again", ["open", "fail", "close", "open"], 2, "Loading..."],
    ["a failure leaves the cache as it was", ["open", "ok", "wait 300000", "open", "fail", "open"], 3, "Loading..."],
    ["a shown panel does not reload, however long it stays", ["open", "ok", "wait 900000"], 1, ITEMS],
  ])("%s", async (_, steps, fetches, shown) => {
    await run(steps);
    expect(shell.fetches()).toBe(fetches);
    expect(listText()).toContain(shown);
  });
});

describe("NewsPanel controls", () => {
  it("a tab click underlines that tab; both tabs show the same list", async () => {
    render(<NewsPanel />);
    await shell.answerFeed(FEED);
    const active = () => Array.from(document.querySelectorAll(".news-tab-active"), (tab) => tab.textContent);
    expect(active()).toEqual(["News"]);
    const before = listText();
    fireEvent.click(screen.getByRole("button", { name: "Patch Notes" }));
    expect(active()).toEqual(["Patch Notes"]);
    expect(listText()).toBe(before);
  });

  it('"> Read More" hands the link to the opener, with no program named', async () => {
    render(<NewsPanel />);
    await shell.answerFeed(FEED);
    fireEvent.click(screen.getAllByText("> Read More")[1]);
    expect(shell.calls.at(-1)).toEqual({ command: "plugin:opener|open_url", args: { url: "https://quorvale.test/news/winter" } });
  });

  it("a refused link is only logged", async () => {
    render(<NewsPanel />);
    await shell.answerFeed(FEED);
    shell.refuseOpen("Not allowed to open url javascript:alert(1)");
    await act(async () => fireEvent.click(screen.getAllByText("> Read More")[0]));
    expect(consoleError).toHaveBeenCalledWith("Failed to open link:", "Not allowed to open url javascript:alert(1)");
    expect(screen.getAllByText("> Read More")).toHaveLength(2);
  });
});
