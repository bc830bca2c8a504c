import { describe, expect, it } from "vitest";
import { account_api_base_of, DEVELOPMENT_ACCOUNT_API_BASE, type BuildEnvironment } from "./build_settings";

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
