import { describe, expect, it } from "vitest";
import {
  account_api_base_of,
  DEVELOPMENT_ACCOUNT_API_BASE,
  DEVELOPMENT_NEWS_FEED_URL,
  news_feed_url_of,
  type BuildEnvironment,
} from "./build_settings";

describe("account_api_base_of", () => {
  it.each<[string, BuildEnvironment, string]>([
    ["nothing set: the development stand-in", {}, DEVELOPMENT_ACCOUNT_API_BASE],
    ["an empty setting counts as none", { QVL_ACCOUNT_API_BASE: " " }, DEVELOPMENT_ACCOUNT_API_BASE],
    ["a development build may use http", { QVL_ACCOUNT_API_BASE: "http://127.0.0.1:9000/api", QVL_RELEASE: "OFF" }, "http://127.0.0.1:9000/api"],
    ["a release build with https", { QVL_ACCOUNT_API_BASE: "https://accounts.example.com/api", QVL_RELEASE: "ON" }, "https://accounts.example.com/api"],
  ])("%s", (_, env, base) => {
    expect(account_api_base_of(env)).toBe(base);
  });

  it.each<[string, BuildEnvironment, RegExp]>([
    ["a release build with http", { QVL_ACCOUNT_API_BASE: "http://accounts.example.com/api", QVL_RELEASE: "1" }, /release build .* https only/],
    ["a release build left at the development default", { QVL_RELEASE: "true" }, /https only/],
    ["not a URL", { QVL_ACCOUNT_API_BASE: "accounts/api" }, /not a URL/],
    ["another scheme", { QVL_ACCOUNT_API_BASE: "ftp://accounts.example.com/api" }, /http or https/],
    ["a trailing slash", { QVL_ACCOUNT_API_BASE: "https://accounts.example.com/api/" }, /trailing/],
    ["a query", { QVL_ACCOUNT_API_BASE: "https://accounts.example.com/api?x=1" }, /query/],
  ])("refuses %s", (_, env, message) => {
    expect(() => account_api_base_of(env)).toThrow(message);
  });
});

describe("news_feed_url_of", () => {
  it.each<[string, BuildEnvironment, string]>([
    ["nothing set: the development stand-in", {}, DEVELOPMENT_NEWS_FEED_URL],
    ["an empty setting counts as none", { QVL_NEWS_FEED_URL: "" }, DEVELOPMENT_NEWS_FEED_URL],
    ["a development build may use http", { QVL_NEWS_FEED_URL: "http://127.0.0.1:9001/feed.xml" }, "http://127.0.0.1:9001/feed.xml"],
    ["a release build with https, query kept", { QVL_NEWS_FEED_URL: "https://quorvale.example.com/updates?format=rss", QVL_RELEASE: "ON" }, "https://quorvale.example.com/updates?format=rss"],
  ])("%s", (_, env, url) => {
    expect(news_feed_url_of(env)).toBe(url);
  });

  it.each<[string, BuildEnvironment, RegExp]>([
    ["a release build with http", { QVL_NEWS_FEED_URL: "http://quorvale.example.com/updates?format=rss", QVL_RELEASE: "yes" }, /release build .* https only/],
    ["a release build left at the development default", { QVL_RELEASE: "ON", QVL_ACCOUNT_API_BASE: "https://a.example.com/api" }, /QVL_NEWS_FEED_URL over https only/],
    ["not a URL", { QVL_NEWS_FEED_URL: "updates?format=rss" }, /not a URL/],
    ["another scheme", { QVL_NEWS_FEED_URL: "file:///tmp/feed.xml" }, /http or https/],
    ["credentials", { QVL_NEWS_FEED_URL: "https://user:pw@quorvale.example.com/updates" }, /credentials/],
    ["a fragment", { QVL_NEWS_FEED_URL: "https://quorvale.example.com/updates#top" }, /fragment/],
  ])("refuses %s", (_, env, message) => {
    expect(() => news_feed_url_of(env)).toThrow(message);
  });
});
