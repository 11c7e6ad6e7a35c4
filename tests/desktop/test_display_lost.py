"""A lost display: mirq killed through the X server (as xkill does it, XKillClient on its island
window) writes the vault change it still owed and says so in its log before it ends."""

from desktop import Mirq

TOKEN = "ghp_Dl7Kx2Pq9Wm4Rt6Yb1Nc8Vz3Hs5Jf0Ga2LeU"


def test_an_x_kill_just_after_a_new_vault_value_keeps_it(mirq, session, x):
    island = x.window("Mirq")
    # Masking adds the value to the vault and leaves its write to the writer's 150 ms.
    masked = mirq.invoke("island", "mask_text", {"text": f"use {TOKEN}"})
    assert masked["report"]["count"] == 1
    # At once: the X server drops mirq's connection.
    x.d.create_resource_object("window", island.id).kill_client()
    x.d.sync()
    assert mirq.wait_exit(30) == 1
    lost = [line for line in mirq.log() if line.startswith("display lost: ")]
    assert lost == [f"display lost: the X server {session.display} closed the connection"], (
        mirq.log()[-20:])

    again = Mirq(session)
    try:
        again.start()
        assert again.invoke("settings", "unmask_text", {"text": masked["text"]})["text"] == (
            f"use {TOKEN}")
    finally:
        again.stop()
