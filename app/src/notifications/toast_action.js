// The toast action script: carries one toast action into the telephony page of the main window.
// The client calls this function with one argument, the action as JSON: {id, kind, action, peer, text}.
// A call's answer or reject clicks the page's own button; a message's reply or open calls the
// page's tavoReply or tavoOpenChat. A synchronous throw inside the promise chain becomes a
// rejection; the outcome goes back through the page bridge, and only a failure of that report
// ends up in the console.
(p) => {
  Promise.resolve()
    .then(() => {
      if (p.kind === "call") {
        const el = document.getElementById(p.action === "answer" ? "answer" : "reject");
        if (!el || typeof el.onclick !== "function")
          throw new Error("Esta ligação já terminou ou não está disponível.");
        return el.onclick();
      }
      const f = p.action === "reply" ? window.tavoReply : window.tavoOpenChat;
      if (typeof f !== "function") throw new Error("O sistema ainda está carregando. Tente novamente.");
      return p.action === "reply" ? f(p.peer, p.text) : f(p.peer);
    })
    .then(
      () => window.tavo.invoke("toast_action_result", {id: p.id, ok: true}),
      (e) =>
        window.tavo.invoke("toast_action_result", {
          id: p.id,
          ok: false,
          error: String(e && e.message ? e.message : e).slice(0, 180),
        }),
    )
    .catch((e) => console.error("toast_action_result:", e));
}
