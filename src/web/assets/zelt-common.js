// Helpers shared by the station's pages. Values from the station are
// always put into the page as text, never as markup.
var zelt = {
  config: null,

  // Loads /config.json once; calls done(config).
  loadConfig: function (done, failed) {
    if (zelt.config) { done(zelt.config); return; }
    $.ajax({ url: '/config.json', dataType: 'json', cache: false })
      .done(function (c) { zelt.config = c; done(c); })
      .fail(function () { if (failed) failed(); });
  },

  // A query parameter of this page's own address, or null.
  queryParam: function (name) {
    var parts = window.location.search.replace(/^\?/, '').split('&');
    for (var i = 0; i < parts.length; i++) {
      var kv = parts[i].split('=');
      if (decodeURIComponent(kv[0]) === name) {
        return kv.length > 1 ? decodeURIComponent(kv.slice(1).join('=').replace(/\+/g, ' ')) : '';
      }
    }
    return null;
  },

  // The address with the page token of the station added.
  withToken: function (url, token) {
    return url + (url.indexOf('?') < 0 ? '?' : '&') + 'token=' + encodeURIComponent(token);
  },

  // A token is 32 hexadecimal digits; anything else is not passed on.
  validToken: function (t) {
    return typeof t === 'string' && /^[0-9a-f]{32}$/.test(t);
  },

  text: function (v) {
    return v === undefined || v === null ? '' : String(v);
  }
};
