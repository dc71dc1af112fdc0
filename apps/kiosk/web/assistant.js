// The assistant tab: a question typed or spoken, its answer shown and spoken.
