// Injected at document start into the top frame of the application's own page,
// before any page script: the page global __BRIDGE__, link interception, and
// the replaced alert and confirm. The host fills in the token and the groups.
{
  // The plug-in groups' calls over the bridge's invoke. A block, not the
  // script's top level: none of these names reaches the page's globals.
  const pluginGroups = function (invoke, pathText, wellFormed) {
    'use strict';
    var freeze = Object.freeze;
    return {
      dialog: {
        open: function (options) {
          return invoke('plugin:dialog|open', { options: freeze(Object.assign({}, options)) });
        },
        save: function (options) {
          return invoke('plugin:dialog|save', { options: freeze(Object.assign({}, options)) });
        },
        message: function (message, options) {
          var o = typeof options === 'string' ? { title: options } : (options || {});
          return invoke('plugin:dialog|message', { message: String(message), title: o.title, kind: o.kind });
        },
        confirm: function (message, options) {
          var o = typeof options === 'string' ? { title: options } : (options || {});
          return invoke('plugin:dialog|confirm', { message: String(message), title: o.title, kind: o.kind });
        }
      },
      fs: {
        exists: function (path, options) {
          return invoke('plugin:fs|exists', { path: pathText(path), options: options });
        },
        readDir: function (path, options) {
          return invoke('plugin:fs|read_dir', { path: pathText(path), options: options });
        },
        readFile: function (path, options) {
          return invoke('plugin:fs|read_file', { path: pathText(path), options: options })
            .then(function (bytes) { return new Uint8Array(bytes); });
        },
        readTextFile: function (path, options) {
          return invoke('plugin:fs|read_text_file', { path: pathText(path), options: options });
        },
        writeTextFile: function (path, data, options) {
          return invoke('plugin:fs|write_text_file', { path: pathText(path), options: options }, wellFormed(String(data)))
            .then(function () {});
        },
        mkdir: function (path, options) {
          return invoke('plugin:fs|mkdir', { path: pathText(path), options: options }).then(function () {});
        },
        remove: function (path, options) {
          return invoke('plugin:fs|remove', { path: pathText(path), options: options });
        },
        rename: function (oldPath, newPath, options) {
          return invoke('plugin:fs|rename', { oldPath: pathText(oldPath), newPath: pathText(newPath), options: options });
        }
      },
      opener: {
        openUrl: function (url, openWith) {
          return invoke('plugin:opener|open_url', { url: String(url), with: openWith });
        },
        openPath: function (path, openWith) {
          return invoke('plugin:opener|open_path', { path: pathText(path), with: openWith });
        },
        revealItemInDir: function (path) {
          return invoke('plugin:opener|reveal_item_in_dir', { path: pathText(path) });
        }
      }
    };
  };

  (function () {
    'use strict';
    if (window.top !== window) return;
    var handlers = window.webkit && window.webkit.messageHandlers;
    var channel = handlers && handlers.bridge;
    if (!channel) return;
    // Captured now, so later page code cannot change how calls travel.
    var post = channel.postMessage.bind(channel);
    var stringify = JSON.stringify, parse = JSON.parse;
    var TOKEN = '__VELLORA_TOKEN__';
    var CORE_GROUPS = __VELLORA_GROUPS__;
    var freeze = Object.freeze, define = Object.defineProperty;

    // Resolves with the command's result (the text for a text read) or rejects
    // with the host's error text. `text` carries a file's content to write.
    function invoke(cmd, args, text) {
      var msg;
      try {
        msg = { call: stringify({ token: TOKEN, cmd: String(cmd), args: args === undefined ? {} : args }) };
      } catch (e) {
        return Promise.reject(String(e && e.message || e));
      }
      if (text !== undefined) msg.text = text;
      return post(msg).then(function (reply) {
        var a = parse(reply.answer);
        if (!a.ok) throw a.error;
        return typeof reply.text === 'string' ? reply.text : a.value;
      }, function (e) {
        throw String(e && e.message || e);
      });
    }
    // Lone surrogates become U+FFFD, as a text encoder writes them.
    function wellFormed(s) {
      return typeof s.toWellFormed === 'function' ? s.toWellFormed() : new TextDecoder().decode(new TextEncoder().encode(s));
    }
    function pathText(p) {
      return p instanceof URL ? decodeURIComponent(p.pathname) : String(p);
    }
    function camel(name) {
      return name.replace(/_([a-z])/g, function (_, c) { return c.toUpperCase(); });
    }

    var bridge = {};
    function attach(obj, name, value) {
      define(obj, name, { value: freeze(value), enumerable: true, writable: false, configurable: false });
    }

    attach(bridge, 'core', { invoke: invoke });
    Object.keys(CORE_GROUPS).forEach(function (group) {
      var g = {};
      CORE_GROUPS[group].forEach(function (cmd) {
        g[camel(cmd)] = function (args) { return invoke('plugin:' + group + '|' + cmd, args); };
      });
      attach(bridge, group, g);
    });
    define(window, '__BRIDGE__', { value: bridge, enumerable: false, writable: false, configurable: false });

    // The plug-in groups join only an existing bridge.
    if (window.__BRIDGE__) {
      var groups = pluginGroups(invoke, pathText, wellFormed);
      attach(window.__BRIDGE__, 'dialog', groups.dialog);
      attach(window.__BRIDGE__, 'fs', groups.fs);
      attach(window.__BRIDGE__, 'opener', groups.opener);
    }

    // External links go to the system's handler; every other click stays with the page.
    var LINK_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
    window.addEventListener('click', function (e) {
      if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
      var path = e.composedPath(), a = null;
      for (var i = 0; i < path.length; i++) {
        var n = path[i];
        if (n && typeof n.nodeName === 'string' && n.nodeName.toUpperCase() === 'A') { a = n; break; }
      }
      if (!a || !a.href || (a.target !== '_blank' && !e.ctrlKey && !e.shiftKey)) return;
      var url;
      try { url = new URL(a.href); } catch (_) { return; }
      if (LINK_SCHEMES.indexOf(url.protocol) < 0) return;
      e.preventDefault();
      invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
    });

    // alert shows the native box and returns at once; confirm is refused by the table.
    window.alert = function (message) {
      invoke('plugin:dialog|message', { message: arguments.length ? String(message) : '' }).catch(function () {});
    };
    window.confirm = async function (message) {
      return invoke('plugin:dialog|confirm', { message: String(message) });
    };
  })();
}
