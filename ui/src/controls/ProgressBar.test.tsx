// @vitest-environment happy-dom
import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { ProgressBar } from "./ProgressBar";

describe("ProgressBar's text block", () => {
  afterEach(cleanup);

  // The block is lifted to two lines exactly when both lines have text; an
  // estimate without a second message (the update overlay) is such a line.
  it.each([
    { message1: "Downloading", message2: "Assembling", estimate: 0, top: "-25px" },
    { message1: "Downloading", message2: "", estimate: 12, top: "-25px" },
    { message1: "Downloading", message2: "Assembling", estimate: 12, top: "-25px" },
    { message1: "Downloading", message2: "", estimate: 0, top: "-16px" },
    { message1: "", message2: "Assembling", estimate: 12, top: "-16px" },
    { message1: "", message2: "", estimate: 12, top: "-16px" },
  ])("$message1 / $message2 / estimate $estimate → top $top", ({ message1, message2, estimate, top }) => {
    const { container } = render(
      <ProgressBar percent={40} message1={message1} message2={message2} estimatedSecondsRemaining={estimate} />,
    );
    const block = container.querySelector<HTMLElement>(".progress-text");
    expect(block?.style.top).toBe(top);
  });

  it("is not drawn before anything has started", () => {
    const { container } = render(<ProgressBar percent={0} />);
    expect(container.querySelector(".progress-text")).toBeNull();
  });
});
