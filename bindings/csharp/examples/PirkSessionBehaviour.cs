// An engine-side component, as a Unity developer would drop it into a scene:
// put OlvPirk's .cs files (or OlvPirk.dll) and this script under Assets/, and
// the native library under Assets/Plugins/ (libolv_pirk.dll for Windows x86_64,
// libolv_pirk.so for Linux). Documentation: the tests only compile it, against
// a stand-in for UnityEngine.
using System.Collections.Generic;
using OlvPirk;
using UnityEngine;

public sealed class PirkSessionBehaviour : MonoBehaviour
{
    [SerializeField] private string webRoot = "http://127.0.0.1:8080/my-game/";
    [SerializeField] private string controllerLayout = "{\"layout\":\"gamepad\"}";

    private PirkSession session;
    private readonly Dictionary<string, PirkClient> players = new Dictionary<string, PirkClient>();

    private void OnEnable()
    {
        // One session per process: a second component, or a session left
        // open, makes the constructor throw instead of taking it over.
        session = new PirkSession(webRoot);
        session.ConnectionChanged += up =>
        {
            // The host may have lost everything it was told: tell it again.
            if (up)
                session.SetActiveLayout(controllerLayout);
        };
        session.ClientAdded += client =>
        {
            players[client.Id] = client;
            client.MessageReceived += (c, type, text) => Debug.Log(c.Name + " says " + text);
            client.SetActiveLayout(controllerLayout);
        };
        session.ClientRemoved += client => players.Remove(client.Id);
        session.Error += error => Debug.LogWarning("host error " + error);
    }

    // Every event above is raised in here, on the main thread, once a frame.
    private void Update()
    {
        session.Dispatch();
    }

    // Play mode ends, the object is destroyed, or the scripts reload: the
    // library is released and the players are reported as removed. A domain
    // unloaded without this is released by the binding itself.
    private void OnDisable()
    {
        if (session != null)
            session.Dispose();
        session = null;
        players.Clear();
    }
}
