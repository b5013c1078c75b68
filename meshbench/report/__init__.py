"""Reports: each report is built once as a document (sentences, tables, plots,
notes) and rendered as terminal text, Markdown and a self-contained HTML page;
the plots are drawn here too."""
