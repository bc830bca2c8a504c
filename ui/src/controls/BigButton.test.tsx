// @vitest-environment happy-dom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BigButton } from "./BigButton";

describe("BigButton", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(1_700_000_000_000);
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it("ignores a click within 1000 ms of the last accepted one, also after its label changed", () => {
    const install = vi.fn();
    const cancel = vi.fn();
    const { rerender } = render(<BigButton text="Install" onClick={install} />);
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    expect(install).toHaveBeenCalledTimes(1);

    rerender(<BigButton text="Cancel" onClick={cancel} />);
    vi.advanceTimersByTime(999);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(cancel).not.toHaveBeenCalled();

    vi.advanceTimersByTime(1);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(cancel).toHaveBeenCalledTimes(1);
  });

  it("a click without a handler does not start the guard", () => {
    const { rerender } = render(<BigButton text="Login" />);
    fireEvent.click(screen.getByRole("button", { name: "Login" }));
    const login = vi.fn();
    rerender(<BigButton text="Login" onClick={login} />);
    fireEvent.click(screen.getByRole("button", { name: "Login" }));
    expect(login).toHaveBeenCalledTimes(1);
  });
});
