"""Fetches one file over HTTP/1.0 through the proxy with python-socks, the
proxy reached over TLS and its certificate checked.

    fetch.py PROXY_PORT CA_FILE USER PASSWORD HOST HTTP_PORT PATH OUTPUT [CERT KEY]

An empty USER: no credentials (python-socks then offers only "no
authentication"). CERT and KEY: the client certificate shown to the proxy.

HOST goes to the proxy as given: a name travels as a domain name, an IPv4
literal as an IPv4 address. The response body is written to OUTPUT; the
exit status is 0 for a 200 response, 1 otherwise.
"""
import ssl
import sys
import urllib.parse

from python_socks.sync.v2 import Proxy


def main():
    proxy_port, ca_file, user, password, host, http_port, path, output = sys.argv[1:9]
    tls = ssl.create_default_context(cafile=ca_file)
    if len(sys.argv) > 9:
        tls.load_cert_chain(certfile=sys.argv[9], keyfile=sys.argv[10])
    # The test certificate names localhost and 127.0.0.1.
    login = ''
    if user:
        login = '{}:{}@'.format(urllib.parse.quote(user, safe=''), urllib.parse.quote(password, safe=''))
    url = 'socks5://{}127.0.0.1:{}'.format(login, proxy_port)
    proxy = Proxy.from_url(url, proxy_ssl=tls)
    stream = proxy.connect(dest_host=host, dest_port=int(http_port), timeout=30)
    try:
        request = 'GET {} HTTP/1.0\r\nHost: {}:{}\r\n\r\n'.format(path, host, http_port)
        stream.write_all(request.encode('ascii'))
        response = bytearray()
        while True:
            chunk = stream.read()
            if not chunk:
                break
            response += chunk
    finally:
        stream.close()
    head, _, body = bytes(response).partition(b'\r\n\r\n')
    with open(output, 'wb') as out:
        out.write(body)
    status_line = head.split(b'\r\n', 1)[0]
    if b' 200 ' not in status_line:
        print('unexpected response: {!r}'.format(status_line), file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
