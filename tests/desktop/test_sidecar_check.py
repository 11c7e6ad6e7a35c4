"""mirq installs into its bin only the hook and native host its build made: another program in
the place of one beside it is refused with a log line and never copied."""

import shutil

from pathlib import Path

from desktop import MIRQ, Mirq, wait_for


def test_a_planted_sibling_is_refused_and_the_real_one_installed(session):
    beside = Path(MIRQ).parent
    planted = session.root / "planted"
    planted.mkdir()
    shutil.copy2(beside / "mirq", planted / "mirq")
    shutil.copy2(beside / "mirq-native-host", planted / "mirq-native-host")
    # Another program under the hook's name.
    shutil.copy2("/bin/true", planted / "mirq-hook")
    m = Mirq(session, program=str(planted / "mirq"))
    try:
        m.start()
        line = (f"refused to install mirq-hook: {planted / 'mirq-hook'} is not the program "
                "this build made")
        m.wait_log(line)
        real = (beside / "mirq-native-host").read_bytes()
        installed = session.data / "bin/mirq-native-host"
        wait_for(lambda: installed.exists() and installed.read_bytes() == real, 30,
                 "the real native host in bin")
        # Neither the planted hook nor a temporary of it stays.
        assert [p.name for p in (session.data / "bin").iterdir()] == ["mirq-native-host"]
        assert not [entry for entry in m.log() if "mirq-native-host" in entry]
    finally:
        m.stop()
