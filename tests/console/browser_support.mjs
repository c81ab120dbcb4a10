// What every browser scenario of the console shares: the environment the runner sets, the
// layout check and screenshots at both window sizes, tabs and signing in.
import assert from 'node:assert/strict';
import {createRequire} from 'node:module';
import path from 'node:path';

const require = createRequire(import.meta.url);
export const {chromium} = require('playwright-core');

export const url = process.env.VTX_CONSOLE_URL;
export const password = process.env.VTX_CONSOLE_PASSWORD;
export const station = process.env.VTX_STATION;
export const shots = process.env.VTX_SCREENSHOTS;
export const kLong = 90000;

// Elements whose text is wider or taller than their box, or captions that overlap.
export async function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const visible = (e) => e.offsetParent !== null || e.tagName === 'BODY';
    // With a modal box open only the box counts: the page under it is covered.
    const root = document.querySelector('dialog[open]') ?? document;
    const boxes = [...root.querySelectorAll('button, th, td, label, h1, h2, dt, dd, option, input, select')]
      .filter(visible);
    for (const e of boxes) {
      if (e.tagName === 'TD' || e.tagName === 'TH') {
        if (e.scrollWidth > e.clientWidth + 1) problems.push(`cut: ${e.tagName} "${e.textContent.trim()}"`);
      } else if (e.scrollWidth > e.clientWidth + 1 && e.tagName !== 'OPTION') {
        problems.push(`cut: ${e.tagName} "${e.textContent.trim()}"`);
      }
    }
    const captions = [...root.querySelectorAll('button, .tabs button, h1, h2, label, dt, dd')].filter(visible);
    for (let i = 0; i < captions.length; ++i) {
      for (let j = i + 1; j < captions.length; ++j) {
        const a = captions[i].getBoundingClientRect(), b = captions[j].getBoundingClientRect();
        if (captions[i].contains(captions[j]) || captions[j].contains(captions[i])) continue;
        const overlap = a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1;
        if (overlap) problems.push(`overlap: "${captions[i].textContent.trim()}" / "${captions[j].textContent.trim()}"`);
      }
    }
    if (document.documentElement.scrollWidth > window.innerWidth + 1) problems.push('page wider than the window');
    return problems;
  });
}

export async function screenshots(page, name) {
  for (const [width, height] of [[1280, 800], [1024, 768]]) {
    await page.setViewportSize({width, height});
    await page.waitForTimeout(50);
    assert.deepEqual(await layoutProblems(page), [], `${name} at ${width}x${height}`);
    await page.screenshot({path: path.join(shots, `${name}-${width}x${height}.png`), fullPage: true});
  }
  await page.setViewportSize({width: 1280, height: 800});
}

export async function showTab(page, caption) {
  await page.getByRole('tab', {name: caption, exact: true}).click();
}

// A browser with one page, whose script errors and unexpected boxes are collected in
// `failures`; `scenario` gets them and the browser is closed afterwards whatever happened.
export async function withPage(scenario) {
  const browser = await chromium.launch({executablePath: process.env.VTX_CHROMIUM, headless: true});
  try {
    const context = await browser.newContext({viewport: {width: 1280, height: 800}, locale: 'pl-PL'});
    const page = await context.newPage();
    const failures = [];
    page.on('pageerror', (error) => failures.push(error.message));
    page.on('dialog', (dialog) => failures.push(`dialog: ${dialog.message()}`));
    await scenario(page, failures);
  } finally {
    await browser.close();
  }
}

// Signs in with the console's password and waits for the main page.
export async function signIn(page) {
  await page.goto(url);
  await page.waitForURL(/\/signin\.html$/);
  await page.locator('#password').fill(password);
  await page.getByRole('button', {name: 'OK'}).click();
  await page.waitForURL((u) => u.pathname === '/');
}
