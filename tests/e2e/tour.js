// The tour: the real launcher window driven through every screen of a first
// run (lib/first_run.js) and, at the end, a self-update to a newer build of
// itself (lib/self_update.js), printing each step with its timing and saving a
// screenshot where each step ends (NN-step.png) and of what it passes on the
// way (NN-step-what.png) in the artifact folder, build/tour/ from
// tools/run.sh. Exits 0 only when every step reached the screen it should.
//
//   bash tools/run.sh --tour
import { DEMO, EDITION, install, play, readNews, repair, signIn, signOut, standinsFromEnvironment, update } from "./lib/first_run.js";
import { currentScreen, freshHome, lookAt, openLauncher, sleep } from "./lib/harness.js";
import { NEWER, endRestartedLauncher, readNewerBuild, selfUpdate, startUpdateFeed } from "./lib/self_update.js";

const standins = standinsFromEnvironment();
const seconds = (ms) => `${(ms / 1000).toFixed(1)} s`;

// Each step: what it does and its body, which gets `shot(what)` for the
// screens it passes and may return a remark. The screenshot where it ends
// is taken after it, but for the self-update, after which the window that
// WebDriver knew is gone.
const steps = (feed) => [
  ["sign-in", `sign in as ${DEMO.email}`, async (browser, shot) => {
    await signIn(browser, { filledIn: () => shot("form") });
  }],
  ["news", "the news panel lists the feed", async (browser) => {
    const { titles } = await readNews(browser);
    return `${titles.length} items, the first "${titles[0]}"`;
  }],
  ["install", `Install ${EDITION.name} ${EDITION.first}, the bar moving`, async (browser, shot) => {
    const seen = await install(browser, standins, { whileRunning: () => shot("progress") });
    if (seen.missing.length) throw new Error(`installed files differ: ${seen.missing.join(", ")}`);
    return `the bar drew ${seen.fills.length} widths, then Play and Repair`;
  }],
  ["play", "Play: the demo game runs, the launcher shows it", async (browser, shot) => {
    await play(browser, { whileRunning: () => shot("running") });
    return "the main screen again once the game ended";
  }],
  ["update", `${EDITION.next} released: Play offers Update, which installs it`, async (browser, shot) => {
    const seen = await update(browser, standins, { whenOffered: () => shot("offered") });
    if (seen.missing.length) throw new Error(`updated files differ: ${seen.missing.join(", ")}`);
  }],
  ["repair", "qvl.exe deleted and a data file spoilt: Repair", async (browser) => {
    const { damaged } = await repair(browser);
    return `restored ${damaged.join(", ")}`;
  }],
  ["sign-out", "Logout: the sign-in screen again", (browser) => signOut(browser)],
  ["self-update", `the launcher finds its newer build ${NEWER}: the overlay, then the new build runs`, async (browser, shot) => {
    const { statuses } = await selfUpdate(browser, feed, { available: () => shot("available"), downloading: () => shot("downloading") });
    return `the overlay showed ${statuses.map((status) => `"${status}"`).join(", ")}`;
  }, { endShot: false }],
];

async function tour() {
  await standins.reset();
  const feed = await startUpdateFeed(readNewerBuild());
  const started = Date.now();
  console.log("tour: starting the launcher (QVL_LOCAL_SERVER on, the stand-ins around it)");
  const browser = await openLauncher({ home: freshHome("tour"), selfUpdate: true, env: { QVL_UPDATE_ENDPOINT: feed.endpoint } });
  console.log(`tour: the launcher is up after ${seconds(Date.now() - started)}`);
  let failed = false;
  try {
    for (const [index, [name, says, run, { endShot = true } = {}]] of steps(feed).entries()) {
      const number = String(index + 1).padStart(2, "0");
      const shot = (what) => lookAt(browser, `${number}-${name}${what ? `-${what}` : ""}`);
      const begun = Date.now();
      console.log(`tour: ${number} ${says}`);
      try {
        const remark = await run(browser, shot);
        if (endShot) await shot();
        console.log(`tour: ${number} ok, ${seconds(Date.now() - begun)}${remark ? `: ${remark}` : ""}`);
      } catch (error) {
        console.log(`tour: ${number} FAILED after ${seconds(Date.now() - begun)}: ${error.message}`);
        console.log(`tour: the page shows ${await currentScreen(browser).catch(() => "nothing")}`);
        await shot("failed");
        failed = true;
        break;
      }
    }
  } finally {
    await Promise.race([browser.deleteSession().catch(() => {}), sleep(5000)]);
    await endRestartedLauncher();
    await feed.close();
  }
  console.log(`tour: ${failed ? "stopped at a failed step" : "every step reached its screen"}, ` +
    `${seconds(Date.now() - started)} in all; screenshots in ${process.env.QVL_E2E_ARTIFACTS}`);
  return failed ? 1 : 0;
}

process.exitCode = await tour().catch((error) => {
  console.error(`tour: ${error.stack ?? error}`);
  return 1;
});
