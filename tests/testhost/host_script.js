// window.orvantoHost for a page served by orvanto-testhost: every call goes to the host over fetch.
(function () {
  function text(error) {
    return typeof error === 'string' ? error : String(error && error.message ? error.message : error);
  }
  async function post(path, body) {
    let response;
    try {
      response = await fetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
    } catch (error) {
      throw text(error);
    }
    const answer = await response.text();
    if (!response.ok) throw answer;
    return answer === '' ? null : JSON.parse(answer);
  }
  window.orvantoHost = {
    invoke(command, args) {
      return post('/invoke/' + encodeURIComponent(command), args === undefined ? {} : args);
    },
    pickPath(options) {
      return post('/test/next-pick', options === undefined ? {} : options);
    },
    openUrl(url) {
      return Promise.resolve();
    },
  };
})();
