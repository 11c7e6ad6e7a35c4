#!/usr/bin/env python3
"""Black-box tests of the file commands through mirq-testhost: sanitize_file turns text, code,
.env, UTF-16 and PDF documents into masked copies in the inbox, refuses office documents and bad
input, and ingest_file takes dropped files in for the chat. A real keyring (run under
desktop/testing/with_keyring.sh), PDFs written by the cairo helper (MIRQ_MAKE_PDF), one encrypted
with qpdf, and local mocks of the model services. The programs' paths are in MIRQ_TESTHOST,
MIRQ_HOOK and MIRQ_MAKE_PDF."""
import json
import os
import stat
import subprocess
import sys
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_blackbox_test import ChatCase  # noqa: E402
from testhost_blackbox_test import ADDRESS, API_KEY  # noqa: E402

MAKE_PDF = os.path.abspath(os.environ.get("MIRQ_MAKE_PDF") or "/nonexistent")
TOKEN = "ghp_" + "aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY3z0A"
DAY = 86400
ANSWER_KEYS = ["name", "inputPath", "outputPath", "kind", "pages", "findings", "preview",
               "warnings", "aiDeepScan"]


def unsupported(what):
    return (f"Mirq can't read {what} yet. It handles text, Markdown, JSON/CSV/YAML/TOML/INI/.env "
            "files, source code and PDF.")


class FilesCase(ChatCase):
    def setUp(self):
        super().setUp()
        home = os.path.join(self.tmp, "home")
        os.mkdir(home)
        self.env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, "share"),
                         "XDG_CONFIG_HOME": os.path.join(home, "config")})
        self.src = os.path.join(self.tmp, "src")
        os.mkdir(self.src)
        self.inbox = os.path.join(self.data, "inbox")

    def put(self, name, data, mtime=None):
        path = os.path.join(self.src, name)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        return path

    def make_pdf(self, name, pages):
        path = os.path.join(self.src, name)
        subprocess.run([MAKE_PDF, path], input="\f".join(pages).encode(), check=True)
        return path

    def inbox_names(self):
        return sorted(os.listdir(self.inbox)) if os.path.isdir(self.inbox) else []

    def sanitize(self, h, path):
        return h.call("sanitize_file", {"path": path}, timeout=60)

    def assert_copy_masked(self, got, secrets):
        with open(got["outputPath"], encoding="utf-8") as f:
            copy = f.read()
        for s in secrets:
            self.assertNotIn(s, copy)
        for finding in got["findings"]:
            self.assertIn("{{%s}}" % finding["key"], copy)
        self.assertEqual(os.stat(got["outputPath"]).st_mode & 0o777, 0o600)
        return copy


class Sanitize(FilesCase):
    def test_text_code_env_and_utf16_become_masked_copies(self):
        h = self.start()
        old = time.time() - 30 * DAY
        cases = [
            ("notes.txt", f"mail {ADDRESS}\nkey {API_KEY}\n".encode(), "text", None),
            ("deploy.py", f'KEY = "{API_KEY}"\n'.encode(), "code", "```py\n"),
            (".env", f"API_KEY={API_KEY}\nMAIL={ADDRESS}\n".encode(), "text", "```env\n"),
            ("wide.txt", "\ufeff".encode("utf-16-le") + f"key {API_KEY}".encode("utf-16-le"),
             "text", None),
        ]
        for name, data, kind, fence in cases:
            with self.subTest(name):
                path = self.put(name, data, mtime=old)
                got = self.sanitize(h, path)["ok"]
                self.assertEqual(list(got), ANSWER_KEYS)
                self.assertEqual((got["name"], got["inputPath"], got["kind"], got["pages"]),
                                 (name, path, kind, None))
                self.assertIsNone(got["aiDeepScan"])
                self.assertEqual(got["warnings"], [])
                copy = self.assert_copy_masked(got, [API_KEY, ADDRESS])
                self.assertTrue(copy.startswith(f"> Sanitized by Mirq · original: {name} · "))
                self.assertEqual(copy, got["preview"])
                if fence:
                    self.assertIn("\n\n" + fence, copy)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data)
                self.assertEqual(int(os.stat(path).st_mtime), int(old))
        self.assertEqual(self.inbox_names(), [".env.mirq.md", "deploy.mirq.md", "notes.mirq.md",
                                              "wide.mirq.md"])
        self.assertEqual(stat.S_IMODE(os.stat(self.inbox).st_mode), 0o700)
        summaries = [e["summary"] for e in h.ok("activity_recent", {"limit": 10})]
        self.assertIn("Sanitized notes.txt: 2 values masked", summaries)
        # The copy's placeholders are the vault's: the answer pasted back restores the value.
        with open(os.path.join(self.inbox, "deploy.mirq.md"), encoding="utf-8") as f:
            self.assertIn(API_KEY, h.ok("unmask_text", {"text": f.read()})["text"])
        self.finish(h)

    def test_secret_in_the_name_stays_out_of_the_copy_and_its_name(self):
        h = self.start()
        got = self.sanitize(h, self.put(TOKEN + ".txt", "plain words\n"))["ok"]
        key = got["findings"][0]["key"]
        self.assertEqual(os.path.basename(got["outputPath"]), "{{%s}}.mirq.md" % key)
        self.assertEqual(got["name"], TOKEN + ".txt")
        copy = self.assert_copy_masked(got, [TOKEN])
        self.assertTrue(copy.startswith("> Sanitized by Mirq · original: {{%s}}.txt · " % key))
        self.assertEqual(self.inbox_names(), ["{{%s}}.mirq.md" % key])
        self.finish(h)

    def test_pdfs_and_their_failures(self):
        h = self.start()
        pdf = self.make_pdf("report.pdf", [f"Invoice for {ADDRESS}", f"token {API_KEY}"])
        got = self.sanitize(h, pdf)["ok"]
        self.assertEqual((got["kind"], got["pages"]), ("pdf", 2))
        copy = self.assert_copy_masked(got, [ADDRESS, API_KEY])
        self.assertIn("## Page 1\n\nInvoice for {{EMAIL_1}}\n\n## Page 2\n\ntoken {{", copy)

        scan = self.sanitize(h, self.make_pdf("scan.pdf", ["", ""]))["ok"]
        self.assertEqual(scan["warnings"], ["No text layer found (scanned PDF?)"])

        locked = os.path.join(self.src, "locked.pdf")
        subprocess.run(["qpdf", "--encrypt", "user-pw", "owner-pw", "256", "--", pdf, locked],
                       check=True)
        with open(pdf, "rb") as f:
            whole = f.read()
        before = self.inbox_names()
        for name, data, want in [
                ("locked.pdf", None,
                 "This PDF is password-protected. Remove the password and try again."),
                ("cut.pdf", whole[:len(whole) // 3], None),
                ("empty.pdf", b"", None),
                ("garbage.pdf", os.urandom(4096), None)]:
            with self.subTest(name):
                path = locked if data is None else self.put(name, data)
                err = self.sanitize(h, path)["err"]
                if want:
                    self.assertEqual(err, want)
                else:
                    self.assertTrue(err.startswith("Mirq couldn't read this PDF: "), err)
        self.assertEqual(self.inbox_names(), before)
        self.finish(h)

    def test_quitting_cancels_a_running_sanitise(self):
        # 9,000 pages that draw one compressed content stream: 1.2 MB that expand to 300 MB of text.
        lines = "\n".join(f"Line {i} of the report".ljust(100, ".") for i in range(350))
        path = os.path.join(self.src, "expands.pdf")
        subprocess.run([MAKE_PDF, "--shared", "9000", path], input=lines.encode(), check=True)
        h = self.start()
        h.ok("policy_get")
        h.send_raw((json.dumps({"id": 990, "cmd": "sanitize_file", "args": {"path": path}})
                    + "\n").encode())
        time.sleep(0.5)  # the job is reading pages
        self.assertEqual(h.call("quit_app"), {"id": 2, "ok": None})
        code, err = h.close()
        self.assertEqual(code, 0, err)
        self.assertEqual(h.answers.get("990"),
                         {"id": 990, "err": "The scan stopped unexpectedly: cancelled"})
        self.assertEqual(self.inbox_names(), [])

    def test_office_documents_are_refused_and_nothing_is_written(self):
        h = self.start()
        parts = {
            "docx": ("word/document.xml", "application/vnd.openxmlformats-officedocument."
                                          "wordprocessingml.document.main+xml"),
            "xlsx": ("xl/workbook.xml", "application/vnd.openxmlformats-officedocument."
                                        "spreadsheetml.sheet.main+xml"),
            "pptx": ("ppt/presentation.xml", "application/vnd.openxmlformats-officedocument."
                                             "presentationml.presentation.main+xml"),
        }
        for ext, (part, ctype) in parts.items():
            with self.subTest(ext):
                path = os.path.join(self.src, "secret." + ext)
                with zipfile.ZipFile(path, "w") as z:
                    z.writestr("[Content_Types].xml",
                               '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats'
                               '.org/package/2006/content-types"><Override PartName="/' + part +
                               f'" ContentType="{ctype}"/></Types>')
                    z.writestr(part, f"<doc><t>{API_KEY}</t></doc>")
                self.assertEqual(self.sanitize(h, path)["err"], unsupported(f".{ext} files"))
        self.assertEqual(self.inbox_names(), [])
        self.assertFalse([e for e in h.events if e["event"] == "privacy"])
        self.finish(h)

    def test_bad_input(self):
        h = self.start()
        sparse = self.put("huge.log", b"")
        os.truncate(sparse, 25 * 1024 * 1024 + 1)
        fifo = os.path.join(self.src, "pipe.txt")
        os.mkfifo(fifo)
        dangling = os.path.join(self.src, "dangling.txt")
        os.symlink(os.path.join(self.src, "nowhere.txt"), dangling)
        bad = [
            (sparse, "huge.log is 26 MB; Mirq reads files up to 25 MB."),
            (self.put("nul.txt", b"text\x00more"), "That file looks binary, not text."),
            (self.put("wide.txt", "no mark".encode("utf-16-le")), "That file looks binary, not text."),
            (fifo, "pipe.txt is not a regular file. Drop a single file."),
            (dangling, f"Can't open {dangling}: No such file or directory"),
            (self.src, "That is a folder. Drop a single file."),
            (self.put("CHANGELOG", "x"), unsupported("files without an extension")),
        ]
        for path, want in bad:
            with self.subTest(path):
                self.assertEqual(self.sanitize(h, path)["err"], want)
        self.assertEqual(self.inbox_names(), [])

        latin = self.sanitize(h, self.put("latin.txt", b"caf\xe9"))["ok"]
        self.assertEqual(latin["warnings"],
                         ["The file is not valid UTF-8; unreadable bytes were replaced."])
        self.assertTrue(latin["preview"].endswith("caf\ufffd"))
        cjk = "\u6f22" * 83 + ".txt"  # 253 bytes
        long_name = self.sanitize(h, self.put(cjk, "x"))["ok"]
        self.assertEqual(os.path.basename(long_name["outputPath"]), "\u6f22" * 82 + ".mirq.md")
        for name, copy in [("..md", "..mirq.md"), ("...txt", "...mirq.md")]:
            got = self.sanitize(h, self.put(name, "x"))["ok"]
            self.assertEqual(got["outputPath"], os.path.join(self.inbox, copy))
        # A copy in the inbox sanitised again gets a copy of its own.
        again = self.sanitize(h, os.path.join(self.inbox, "..mirq.md"))["ok"]
        self.assertEqual(os.path.basename(again["outputPath"]), "..mirq.mirq.md")
        self.assertEqual(len(self.inbox_names()), 5)
        self.finish(h)

    def test_local_model_finds_what_the_detector_does_not(self):
        h = self.start()
        self.use_mock_ollama(h, enabled=True, deepScanDocuments=True)
        self.mocks["ollama"].names = ["Jane Roe"]
        got = self.sanitize(h, self.put("letter.md", "Dear Jane Roe,\nthanks.\n"))["ok"]
        self.assertEqual(got["aiDeepScan"]["items"], 1)
        self.assertEqual(got["aiDeepScan"]["newItems"], 1)
        self.assertEqual(got["aiDeepScan"]["model"], "gemma3:4b")
        self.assertIsNone(got["aiDeepScan"]["error"])
        self.assertEqual([f["key"] for f in got["findings"]], ["NAME_1"])
        self.assert_copy_masked(got, ["Jane Roe"])

        self.mocks["ollama"].mode = "not_found"
        got = self.sanitize(h, self.put("k.txt", f"key {API_KEY}"))["ok"]
        self.assertEqual(got["aiDeepScan"]["items"], 0)
        self.assertTrue(got["aiDeepScan"]["error"].startswith("AI deep scan stopped: "))
        self.assertEqual(got["warnings"], [got["aiDeepScan"]["error"]])
        self.assert_copy_masked(got, [API_KEY])
        self.finish(h)


class Ingest(FilesCase):
    def test_numbered_copies_clean_up_and_the_chat_reads_them(self):
        h = self.start_with("ollama")
        os.makedirs(self.inbox)
        for name, age in [("eight.txt", 8 * DAY), ("six.txt", 6 * DAY)]:
            path = os.path.join(self.inbox, name)
            open(path, "w").close()
            os.utime(path, (time.time() - age, time.time() - age))
        data = f"token {API_KEY}\n"
        src = self.put("report.txt", data, mtime=time.time() - 365 * DAY)
        answers = [h.ok("ingest_file", {"path": src}) for _ in range(3)]
        self.assertEqual([os.path.basename(a["path"]) for a in answers],
                         ["report.txt", "report (2).txt", "report (3).txt"])
        self.assertEqual(answers[0], {"name": "report.txt", "path": answers[0]["path"],
                                      "size": len(data)})
        self.assertEqual({a["name"] for a in answers}, {"report.txt"})
        self.assertEqual(self.inbox_names(),
                         ["report (2).txt", "report (3).txt", "report.txt", "six.txt"])
        with open(answers[0]["path"], encoding="utf-8") as f:
            self.assertEqual(f.read(), data)

        # The chat reads the copy through the same reader and sends it masked.
        self.use_mock_ollama(h)
        got = h.ok("chat_send", {"query": "what is in it?", "context": {
            "kind": "file", "name": "report.txt", "path": answers[0]["path"]}})
        self.assertEqual(got["sentFile"]["kind"], "text")
        sent = json.dumps([r["body"] for r in self.chat_requests("ollama", "/api/chat")])
        self.assertNotIn(API_KEY, sent)
        self.assertIn("File contents (text):\\ntoken {{API_KEY_1}}", sent)
        self.finish(h)

    def test_refusals(self):
        h = self.start()
        fifo = os.path.join(self.src, "pipe")
        os.mkfifo(fifo)
        missing = os.path.join(self.src, "missing")
        for path, want in [(missing, f"cannot read {missing}: No such file or directory"),
                           (self.src, "Folders can't be dropped yet."),
                           (fifo, f"cannot copy: {fifo} is not a regular file.")]:
            self.assertEqual(h.call("ingest_file", {"path": path})["err"], want)
        self.assertFalse(os.path.exists(self.inbox))
        self.finish(h)


if __name__ == "__main__":
    unittest.main()
