# Debian package.
