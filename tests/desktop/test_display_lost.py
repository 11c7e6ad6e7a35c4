"""A lost display: mirq killed through the X server (xkill of its island window) writes the vault
change it still owed and says so in its log before it ends."""

from desktop import Mirq

VALUE = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY-display-lost"


def test_an_x_kill_just_after_a_new_vault_value_keeps_it(mirq, session, x):
    key = mirq.invoke("settings", "vault_add",
                      {"value": VALUE, "kind": "API_KEY", "label": "kept through xkill"})
    assert key
    # At once, well within the vault writer's 150 ms: the X server drops mirq's connection.
    island = x.window("Mirq")
    session.run(["xkill", "-id", hex(island.id)], check=True)
    assert mirq.wait_exit(30) == 1
    lost = [line for line in mirq.log() if line.startswith("display lost: ")]
    assert lost == [f"display lost: the X server {session.display} closed the connection"], (
        mirq.log()[-20:])

    again = Mirq(session)
    try:
        again.start()
        listed = again.invoke("settings", "vault_list")
        keys = [entry["key"] for entry in listed]
        assert any(again.invoke("settings", "vault_reveal", {"key": k}) == VALUE for k in keys)
    finally:
        again.stop()
