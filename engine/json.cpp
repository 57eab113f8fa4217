// JSON reader of engine requests.
