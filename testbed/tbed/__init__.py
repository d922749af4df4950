"""Local gateway for end-to-end tests: the gateway's side of every exchange the client speaks."""
