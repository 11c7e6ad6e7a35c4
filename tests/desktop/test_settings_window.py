"""The settings window: it opens below the island's card and within the work area, closing only
hides it, its focus reaches the island, and hidden its page keeps no revealed or restored value;
and a picture of both windows on the composited screen."""

import subprocess

import pytest

from desktop import wait_for
from xwin import Desktop

TITLE = "Settings \u2014 Mirq"
# The island's card, held still: its page sends no rectangle of its own.
CARD = {"x": 100, "y": 0, "width": 520, "height": 200}
CARD_BOTTOM = 200
GAP = 12


@pytest.fixture(scope="module", autouse=True)
def card(mirq):
    mirq.hold_island_page()
    mirq.invoke("settings", "set_island_rect", CARD)


def settings_window(x, mapped=True):
    return wait_for(lambda: next((w for w in x.find(TITLE) if w.mapped == mapped), None), 10,
                    f"the settings window {'shown' if mapped else 'hidden'}")


def outer(w):
    left, _, top, bottom = w.frame
    return w.x - left, w.y - top, w.height + top + bottom


def test_it_opens_below_the_island_and_closing_hides_it(mirq, session):
    mirq.listen("island", "settings-focused")
    x = Desktop(session.display)
    try:
        assert mirq.invoke("island", "open_settings_window") is None
        w = settings_window(x)
        wait_for(lambda: x.describe_id(w.id).frame != (0, 0, 0, 0), 30, "the frame")
        w = x.describe_id(w.id)
        # Opened where a new window goes, the middle of the screen, it would cover the card.
        ox, oy, _ = outer(w)
        assert (ox, oy) == (680, CARD_BOTTOM + GAP)
        assert (w.width, w.height) == (560, 680)
        wait_for(lambda: x.active() == w.id, 10, "the settings window to have the focus")
        assert mirq.wait_events("island", "settings-focused", 1)[0] is None

        x.ask_to_close(w.id)
        settings_window(x, mapped=False)
        # Hidden, not gone: its page still answers, and it opens again.
        assert mirq.invoke("settings", "boot")["version"] == "0.1.1"
        mirq.invoke("island", "open_settings_window")
        assert settings_window(x).id == w.id
    finally:
        x.close()


def test_a_tall_window_over_the_card_is_moved_and_shortened(mirq, session):
    x = Desktop(session.display)
    try:
        # Twice: the second time mirq puts it where it put it the first time.
        for round in (1, 2):
            mirq.invoke("island", "open_settings_window")
            w = settings_window(x)
            # The user makes it tall and drags it over the island.
            session.run(["xdotool", "windowsize", str(w.id), "560", "900"], check=True)
            session.run(["xdotool", "windowmove", str(w.id), "700", "40"], check=True)
            wait_for(lambda: x.describe_id(w.id).height == 900, 30, "the new size")
            wait_for(lambda: outer(x.describe_id(w.id))[1] < CARD_BOTTOM, 30,
                     "the window over the card")
            x.ask_to_close(w.id)
            settings_window(x, mapped=False)
            mirq.invoke("island", "open_settings_window")
            w = settings_window(x)
            try:
                wait_for(lambda: outer(x.describe_id(w.id))[1] == CARD_BOTTOM + GAP, 30,
                         "the window below the card")
            except AssertionError as e:
                raise AssertionError(f"{e} (round {round}): {x.describe_id(w.id)}") from None
            w = x.describe_id(w.id)
            _, oy, outer_height = outer(w)
            # The rest of the screen below the card, frame included.
            assert oy + outer_height == 1080
            assert w.width == 560
    finally:
        x.close()


def pixel(path, x, y):
    r = subprocess.run(["convert", str(path), "-format", f"%[pixel:p{{{x},{y}}}]", "info:"],
                       capture_output=True, text=True, check=True)
    return r.stdout.strip()


def test_a_picture_of_both_windows(mirq, session):
    x = Desktop(session.display)
    try:
        # A coloured desktop shows where the island's window is see-through.
        x.paint_root(0x3A5F8A)
        mirq.invoke("island", "open_settings_window")
        w = settings_window(x)
    finally:
        x.close()
    # Taken once the settings page has painted its dark background.
    dark = "srgb(11,12,14)"
    path = wait_for(lambda: (lambda p: p if pixel(p, w.x + 4, w.y + 4) == dark and pixel(
        p, w.x + 4, w.y + w.height - 4) == dark else None)(session.screenshot("shell.png")), 20,
        "the settings page painted")
    # The desktop shows beside the windows and through the island's empty corners.
    assert pixel(path, 10, 500) == "srgb(58,95,138)"
    assert pixel(path, 604, 310) == "srgb(58,95,138)"


SECRET = "ghp_Hd7Lq2Xw9Rt4Vb6Nz1Mk3Pc8Fs5Jy0Ge2WaU"

PAGE_STATE = """
    const [key, secret] = arguments;
    const row = document.querySelector(`tr.vault-row[data-key="${key}"]`);
    const result = document.querySelector('textarea[aria-label="Result"]');
    return {visibility: document.visibilityState,
            preview: row ? row.querySelector('td.preview').textContent : null,
            revealed: document.body.innerText.includes(secret) ||
                      (result !== null && result.value.includes(secret))};
"""


def test_a_hidden_settings_page_keeps_no_revealed_value(mirq, session):
    mirq.invoke("settings", "mask_text", {"text": SECRET})
    key = next(e["key"] for e in mirq.invoke("settings", "vault_list")
               if mirq.invoke("settings", "vault_reveal", {"key": e["key"]}) == SECRET)
    x = Desktop(session.display)
    try:
        mirq.invoke("island", "open_settings_window")
        w = settings_window(x)
        state = lambda: mirq.script("settings", PAGE_STATE, key, SECRET)  # noqa: E731
        wait_for(lambda: state()["preview"] is not None, 30, "the value's row in the vault")
        # Revealed in its row, and restored in the Documents section's result.
        mirq.script("settings", """
            const row = document.querySelector(`tr.vault-row[data-key="${arguments[0]}"]`);
            [...row.querySelectorAll('button')].find((b) => b.textContent === 'Reveal').click();
            document.querySelector('textarea[aria-label="Text to mask or unmask"]').value =
              `token: {{${arguments[0]}}}`;
            [...document.querySelectorAll('button')].find((b) => b.textContent === 'Unmask')
              .click();
        """, key)
        wait_for(lambda: (lambda s: s["preview"] == SECRET and mirq.script(
            "settings", "return document.querySelector('textarea[aria-label=\"Result\"]').value")
            == f"token: {SECRET}")(state()), 30, "the value revealed and restored")

        x.ask_to_close(w.id)
        settings_window(x, mapped=False)
        wait_for(lambda: state()["visibility"] == "hidden", 30, "the settings page hidden")
        # The page can read as hidden a moment before its visibilitychange handler has run;
        # the values go in that handler.
        wait_for(lambda: (lambda s: not s["revealed"] and s["preview"] != SECRET)(state()), 5,
                 "the revealed values dropped from the hidden page")
    finally:
        x.close()


LAYOUT = """
    const nav = document.querySelector('nav.nav');
    if (!nav) return null;
    const tops = new Set([...nav.querySelectorAll('a')].map((a) => a.getBoundingClientRect().top));
    return {width: window.innerWidth, rows: tops.size, cut: nav.scrollWidth > nav.clientWidth,
            header: document.querySelector('.page-header').getBoundingClientRect().height};
"""


def open_at_own_size(mirq, session):
    """Opens the settings window at the size it takes of itself, once it is on the screen."""
    x = Desktop(session.display)
    try:
        mirq.invoke("island", "open_settings_window")
        settings_window(x)
    finally:
        x.close()


def test_at_its_own_size_the_tabs_stand_in_one_row_under_the_anchors_offset(mirq, session):
    open_at_own_size(mirq, session)
    layout = wait_for(lambda: mirq.script("settings", LAYOUT), 30, "the settings page built")
    session.screenshot("settings-own-size.png")
    # Headings are scrolled to 92 px below the top; a taller header would stand over them.
    assert layout["width"] == 560 and layout["rows"] == 1 and not layout["cut"], layout
    assert layout["header"] <= 92, layout


# Scrolls the page so that the Policy section's top stands `offset` px above the window's bottom
# edge, then returns the rectangles of the save bar, the section, its heading and the sections
# beside it, in the window's pixels.
SAVE_BAR = """
    const [offset] = arguments;
    const section = document.getElementById('policy');
    const bar = section && section.querySelector('.save-row');
    if (!bar) return null;
    const top = section.getBoundingClientRect().top + window.scrollY;
    window.scrollTo(0, top - window.innerHeight + offset);
    const box = (e) => { const r = e.getBoundingClientRect(); return {top: r.top, bottom: r.bottom}; };
    return {view: window.innerHeight, bar: box(bar), section: box(section),
            heading: box(document.getElementById('policy-title')),
            others: [...document.querySelectorAll('section.card')].filter((s) => s !== section)
              .map((s) => ({id: s.id, ...box(s)}))};
"""


def test_at_its_own_size_the_save_bar_floats_only_over_the_policy_below_its_heading(mirq, session):
    open_at_own_size(mirq, session)
    first = wait_for(lambda: mirq.script("settings", SAVE_BAR, 40), 30, "the Policy section built")
    height = first["section"]["bottom"] - first["section"]["top"]
    # The heading coming in at the bottom, the middle of the form, the next section scrolled up.
    for offset in (40, 90, height // 2, height + 200):
        offset = int(offset)
        at = mirq.script("settings", SAVE_BAR, offset)
        # Taken once the scrolled page has painted.
        mirq.async_script("settings", "const done = arguments[arguments.length - 1];"
                          " requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        session.screenshot(f"settings-save-bar-{offset}.png")
        bar, section, view = at["bar"], at["section"], at["view"]
        if bar["bottom"] <= 0 or bar["top"] >= view:
            continue
        assert section["top"] <= bar["top"] and bar["bottom"] <= section["bottom"], (offset, at)
        assert bar["top"] >= at["heading"]["bottom"], (offset, at)
        for other in at["others"]:
            assert bar["bottom"] <= other["top"] or bar["top"] >= other["bottom"], (offset, other, at)
    # Within the form it stands at the window's bottom edge.
    middle = mirq.script("settings", SAVE_BAR, height // 2)
    assert abs(middle["bar"]["bottom"] - middle["view"]) <= 1, middle
