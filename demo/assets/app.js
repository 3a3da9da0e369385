// The demo archive's script: theme switching, the signed-in badge and each page's content, all
// read from this site's own files and service routes. Nothing is fetched from anywhere else.
(function () {
  "use strict";
  const root = document.documentElement;
  const stored = localStorage.getItem("demo-theme");
  const prefersDark = window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches;
  root.dataset.theme = stored || (prefersDark ? "dark" : "light");

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) node.setAttribute(key, value);
    for (const child of children) node.append(child);
    return node;
  }

  async function getJson(path) {
    const response = await fetch(path, { cache: "no-store" });
    const body = await response.json();
    if (!response.ok) throw new Error(body.error || body.message || response.statusText);
    return body;
  }

  function archive() { return getJson("/api/archive.json"); }
  const byId = (list, id) => list.find((item) => item.id === id);

  function photoCard(photo) {
    return el("figure", { class: "card" },
      el("img", { src: photo.image, alt: photo.title, loading: "lazy" }),
      el("h3", {}, photo.title),
      el("div", { class: "meta" }, `${photo.date} · ${photo.place}`));
  }

  const pages = {
    async start(main, data) {
      const stats = main.querySelector("[data-stats]");
      for (const [label, count] of [["photos", data.photos.length], ["people", data.people.length],
        ["places", data.places.length], ["documents", data.documents.length]]) {
        stats.append(el("div", { class: "card" }, el("strong", {}, String(count)), label));
      }
      const recent = main.querySelector("[data-recent]");
      for (const photo of data.photos.slice(-4).reverse()) recent.append(photoCard(photo));
    },
    async timeline(main, data) {
      const list = main.querySelector("[data-timeline]");
      const sorted = [...data.photos].sort((a, b) => a.date.localeCompare(b.date));
      for (const photo of sorted) {
        list.append(el("li", {}, el("div", { class: "meta" }, photo.date),
          el("h3", {}, photo.title), el("img", { src: photo.image, alt: photo.title, loading: "lazy" }),
          el("div", { class: "meta" }, photo.place)));
      }
    },
    async people(main, data) {
      const grid = main.querySelector("[data-people]");
      for (const person of data.people) {
        const first = byId(data.photos, person.photos[0]);
        grid.append(el("article", { class: "card", id: person.id },
          el("img", { src: first.image, alt: first.title, loading: "lazy" }),
          el("h3", {}, person.name), el("div", { class: "meta" }, `born ${person.born}`),
          el("p", {}, person.role),
          el("div", { class: "meta" }, `${person.photos.length} photos`)));
      }
    },
    async places(main, data) {
      const grid = main.querySelector("[data-places]");
      for (const place of data.places) {
        const first = byId(data.photos, place.photos[0]);
        grid.append(el("article", { class: "card", id: place.id },
          el("img", { src: first.image, alt: first.title, loading: "lazy" }),
          el("h3", {}, place.name), el("div", { class: "meta" }, place.kind), el("p", {}, place.about)));
      }
    },
    async documents(main, data) {
      const grid = main.querySelector("[data-documents]");
      for (const doc of data.documents) {
        const author = byId(data.people, doc.by);
        grid.append(el("article", { class: "card", id: doc.id },
          el("h3", {}, doc.title), el("div", { class: "meta" }, `${doc.kind} · ${doc.date} · ${author.name}`),
          el("blockquote", {}, doc.text)));
      }
    },
    async settings(main) {
      const state = main.querySelector("[data-state]");
      try {
        const body = await getJson("/settings-api/state");
        const values = main.querySelector("[data-state-values]");
        for (const [key, value] of Object.entries(body.settings || {})) {
          values.append(el("dt", {}, key), el("dd", {}, String(value)));
        }
        state.textContent = `Archive settings recorded on ${body.recorded}.`;
      } catch (error) {
        state.textContent = error.message;
      }
      const network = await getJson("/settings-api/network");
      const list = main.querySelector("[data-network]");
      for (const [key, value] of Object.entries(network.values)) {
        list.append(el("dt", {}, key), el("dd", {}, value === "" ? "(not set)" : value));
      }
      const queues = main.querySelector("[data-queues]");
      const [coach, drift, review] = await Promise.all([getJson("/settings-api/coach_list"),
        getJson("/settings-api/drift_queue"), getJson("/settings-api/review_queue")]);
      for (const [label, count] of [["Suggestions waiting", coach.pending.length],
        ["Drift groups", drift.groups.length], ["Items to review", review.items.length]]) {
        queues.append(el("div", { class: "card" }, el("strong", {}, String(count)), label));
      }
      const tryButton = main.querySelector("[data-try-change]");
      const result = main.querySelector("[data-try-result]");
      tryButton.addEventListener("click", async () => {
        const response = await fetch("/settings-api/queue/1", { method: "POST" });
        const body = await response.json();
        result.textContent = body.error || body.message;
      });
    },
  };

  document.addEventListener("DOMContentLoaded", async () => {
    const toggle = document.querySelector("[data-theme-toggle]");
    toggle.addEventListener("click", () => {
      root.dataset.theme = root.dataset.theme === "dark" ? "light" : "dark";
      localStorage.setItem("demo-theme", root.dataset.theme);
    });
    getJson("/auth/api/user/info").then((user) => {
      document.querySelector("[data-user]").textContent = `Signed in as ${user.data.display_name}`;
    }).catch(() => {});
    const page = document.body.dataset.page;
    const main = document.querySelector("main");
    if (pages[page]) {
      try {
        await pages[page](main, page === "settings" ? null : await archive());
      } catch (error) {
        main.append(el("p", { class: "notice" }, `This part of the demo could not load: ${error.message}`));
      }
    }
  });
})();
