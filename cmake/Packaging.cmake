# Install layout and packages: filled in below.
